/*
 * Checks the command line rules of parseOptions and the option list of optionList. A table row
 * gives the arguments, the kind of outcome and the options that should result. The options start
 * from their defaults, so a row states only what its arguments change, and they are compared only
 * when the outcome is kParsed.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    Options expected;
};

// Builds the expected options from a default object and one change. The parameter is a plain
// function pointer, so the lambdas in the table must not capture anything.
Options with(void (*set)(Options&)) {
    Options o;
    set(o);
    return o;
}

class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptions, FollowsTheCommandLineRules) {
    const ParseCase& c = GetParam();
    Options got;
    ParseOutcome outcome = parseOptions(c.args, got);
    // Stops the test on the wrong kind, since the comparisons below mean something only for the
    // expected one; the parser's own problem text is shown with the failure.
    ASSERT_EQ(outcome.kind, c.kind) << outcome.problem;
    // Rows for a help request or bad usage carry a default Options as a filler, which is not
    // compared.
    if (c.kind != ParseOutcome::kParsed) return;
    const Options& e = c.expected;
    // The comparison goes field by field, so a field added to Options goes unchecked until it gets
    // a line here.
    EXPECT_EQ(got.foreground, e.foreground);
    EXPECT_EQ(got.daemon, e.daemon);
    EXPECT_EQ(got.show_pid, e.show_pid);
    EXPECT_EQ(got.showcfg, e.showcfg);
    EXPECT_EQ(got.passphrase, e.passphrase);
    EXPECT_EQ(got.help, e.help);
    EXPECT_EQ(got.version, e.version);
    EXPECT_EQ(got.mono, e.mono);
    EXPECT_EQ(got.config, e.config);
}

// The rows that expect a default Options still prove something: "--mono --mono=false" must end
// with mono switched off again, and "-- --help" must leave help false because parsing stops at the
// double dash.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseOptions,
    ::testing::Values(
        ParseCase{"OneDash", {"-mono", "-foreground"}, ParseOutcome::kParsed, with([](Options& o) {
                      o.mono = o.foreground = true;
                  })},
        ParseCase{
            "ConfigJoined", {"--config=a.json"}, ParseOutcome::kParsed, with([](Options& o) { o.config = "a.json"; })},
        ParseCase{"ConfigSeparate", {"-config", "b.json", "--show-pid"}, ParseOutcome::kParsed, with([](Options& o) {
                      o.config = "b.json";
                      o.show_pid = true;
                  })},
        ParseCase{
            "ConfigTakesNextArgumentEvenIfDashed", {"--config", "--mono"}, ParseOutcome::kParsed, with([](Options& o) {
                o.config = "--mono";
            })},
        ParseCase{"ExplicitFalse", {"--mono", "--mono=false"}, ParseOutcome::kParsed, Options{}},
        ParseCase{"ExplicitTrue", {"--daemon=true"}, ParseOutcome::kParsed, with([](Options& o) { o.daemon = true; })},
        ParseCase{"StopsAtNonOption", {"--mono", "run", "--help"}, ParseOutcome::kParsed, with([](Options& o) {
                      o.mono = true;
                  })},
        ParseCase{"StopsAfterDoubleDash", {"--", "--help"}, ParseOutcome::kParsed, Options{}},
        ParseCase{"LoneDashIsNonOption", {"-", "--help"}, ParseOutcome::kParsed, Options{}},
        ParseCase{"RepeatKeepsLast", {"--config=a", "--config=b"}, ParseOutcome::kParsed, with([](Options& o) {
                      o.config = "b";
                  })},
        ParseCase{"EmptyConfigValue", {"--config="}, ParseOutcome::kParsed, Options{}},
        ParseCase{"ShortHIsHelpRequest", {"-h"}, ParseOutcome::kHelpRequested, Options{}},
        ParseCase{"AbbreviationIsUnknown", {"--vers"}, ParseOutcome::kBadUsage, Options{}},
        ParseCase{"UnknownOption", {"--nope"}, ParseOutcome::kBadUsage, Options{}},
        ParseCase{"MalformedBool", {"--mono=yes"}, ParseOutcome::kBadUsage, Options{}},
        ParseCase{"MissingConfigValue", {"--config"}, ParseOutcome::kBadUsage, Options{}},
        ParseCase{"TripleDash", {"---mono"}, ParseOutcome::kBadUsage, Options{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionList, NamesEveryOptionInRegistrationOrderWithHelp) {
    std::string list = optionList();
    const char* names[] = {"--foreground", "--daemon",  "--show-pid", "--showcfg",      "--passphrase",
                           "--help",       "--version", "--mono",     "--config <file>"};
    size_t pos = 0;
    for (const char* n : names) {
        // The search starts at the previous match, so a name that is listed too early is not found
        // and the order is tested along with the presence. It starts on that match rather than
        // after it, which works because no name here is the beginning of the one before it.
        size_t at = list.find(n, pos);
        ASSERT_NE(at, std::string::npos) << n;
        pos = at;
    }
    EXPECT_NE(list.find("Whether to display pass phrase when displaying configuration."), std::string::npos);
}

}  // namespace
}  // namespace vextrolan

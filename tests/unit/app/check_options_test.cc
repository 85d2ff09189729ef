/*
 * Runs parseCheckOptions over a table of argument lists. The parser returns a problem text and
 * fills the options passed to it, and an empty text means the arguments were accepted. A row
 * therefore pins either the exact problem text or the resulting values, and the values are
 * compared only when no problem is expected.
 */
#include "app/check_options.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    const char* problem;  // "" when the arguments parse
    std::string config;
    bool no_bind;
    // 30 is what a row expects when the option is not given.
    std::int64_t expiry_days;
    bool help;
};

class CheckOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(CheckOptionsParse, GivesTheOptionsOrTheProblem) {
    const OptionsCase& c = GetParam();
    CheckOptions got;
    EXPECT_EQ(parseCheckOptions(c.args, got), c.problem);
    // In a row with a problem the remaining columns are fillers: what a refused command line
    // leaves in the options is not tested.
    if (std::string(c.problem).empty()) {
        EXPECT_EQ(got.config, c.config);
        EXPECT_EQ(got.no_bind, c.no_bind);
        EXPECT_EQ(got.expiry_days, c.expiry_days);
        EXPECT_EQ(got.help, c.help);
    }
}

// The ExpiryDays row passes 0 and then 3650: both ends of the range are accepted and the later
// value stays. 3651 is one past the end, and "7d" shows that trailing text is refused with the
// same message.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CheckOptionsParse,
    ::testing::Values(
        OptionsCase{"Nothing", {}, "", "", false, 30, false},
        OptionsCase{"ConfigAsNextArgument", {"--config", "a b.json"}, "", "a b.json", false, 30, false},
        OptionsCase{"ConfigAfterEquals", {"-config=/etc/x.json", "--no-bind"}, "", "/etc/x.json", true, 30, false},
        OptionsCase{"ExpiryDays", {"--expiry-days", "0", "--expiry-days=3650"}, "", "", false, 3650, false},
        OptionsCase{"Help", {"-h"}, "", "", false, 30, true},
        OptionsCase{"TooManyDays",
                    {"--expiry-days=3651"},
                    "invalid value \"3651\" for option --expiry-days: expected 0 to 3650",
                    "",
                    false,
                    30,
                    false},
        OptionsCase{"DaysWithText",
                    {"--expiry-days", "7d"},
                    "invalid value \"7d\" for option --expiry-days: expected 0 to 3650",
                    "",
                    false,
                    30,
                    false},
        OptionsCase{"MissingValue", {"--expiry-days"}, "option --expiry-days needs a value", "", false, 30, false},
        OptionsCase{"Operand", {"--no-bind", "x.json"}, "unexpected argument: x.json", "", false, 30, false},
        OptionsCase{"LoneDash", {"-"}, "unexpected argument: -", "", false, 30, false},
        OptionsCase{"Unknown", {"--bind"}, "unknown option: --bind", "", false, 30, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

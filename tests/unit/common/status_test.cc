/*
 * Checks the exact text of status lines. The table feeds composeStatus, which returns the whole
 * line as a string, so colours, breaks and the error line are compared byte for byte without any
 * output. The death test then takes the full path through abortWithError, down to standard error
 * and the exit code. It relies on no report sink being set, since an abort would then throw
 * instead.
 */
#include "common/status.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

// One row is one test. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct StatusCase {
    const char* name;
    Level level;
    bool mono;
    const char* format;
    std::vector<FormatArg> args;
    const char* error;  // nullptr: no error text
    const char* expected;
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, IsComposedExactly) {
    const StatusCase& c = GetParam();
    // The empty string only replaces a null pointer while err is built; composeStatus gets nullptr
    // in that case and adds no error line.
    Error err(c.error ? c.error : "");
    EXPECT_EQ(composeStatus(c.level, c.mono, c.format, c.args, c.error ? &err : nullptr), c.expected);
}

// In colour, a placeholder's value gets its own colour and the level's colour is set again after
// it: in the abort row 3 is written in 36, then 9 returns for the ":". The colour goes by the
// placeholder: 36 for %d, 32 for %s, 2 for %v. A missing argument prints %!s(MISSING) in the
// colour of %s. Error text is copied as it is, so its %d stays, and a full stop is added.
INSTANTIATE_TEST_SUITE_P(
    Levels, StatusLine,
    ::testing::Values(
        StatusCase{"MonoWarning",
                   Level::kWarning,
                   true,
                   "Failed to start tunnel: %s.",
                   {std::string("<a:1 -> b:2>")},
                   nullptr,
                   "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n"},
        StatusCase{"MonoAbort",
                   Level::kAbort,
                   true,
                   "No tunnels were activated.",
                   {},
                   nullptr,
                   "ABORTED: No tunnels were activated.\n"},
        StatusCase{"ColourWithoutPlaceholders",
                   Level::kSuccess,
                   false,
                   "Start successfully.",
                   {},
                   nullptr,
                   "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n"},
        StatusCase{"ColourAbortRecolorsEachPlaceholder",
                   Level::kAbort,
                   false,
                   "%d:%s - %d.",
                   {std::int64_t{3}, std::string("x"), std::int64_t{7}},
                   nullptr,
                   "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m"
                   "\x1b[38;5;36m3\x1b[38;5;9m:\x1b[38;5;32mx\x1b[38;5;9m - \x1b[38;5;36m7\x1b[38;5;9m."
                   "\x1b[0m\n"},
        StatusCase{"ColourWarningRecolorsValues",
                   Level::kWarning,
                   false,
                   "v=%v",
                   {std::string("1")},
                   nullptr,
                   "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mv=\x1b[38;5;2m1\x1b[38;5;208m\x1b[0m\n"},
        StatusCase{"ColourMissingArgumentIsRecoloredToo",
                   Level::kWarning,
                   false,
                   "a %s",
                   {},
                   nullptr,
                   "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208ma \x1b[38;5;32m%!s(MISSING)\x1b[38;5;208m\x1b[0m\n"},
        StatusCase{"MonoErrorTextIsNotAFormat",
                   Level::kWarning,
                   true,
                   "Failed: %s.",
                   {std::string("f")},
                   "100%d %s",
                   "WARNING: Failed: f.\n         Error: 100%d %s.\n"},
        StatusCase{"ColourErrorTextIsNotAFormat",
                   Level::kWarning,
                   false,
                   "F.",
                   {},
                   "a %d b",
                   "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mF.\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m"
                   "\x1b[38;5;196ma %d b\x1b[38;5;196m.\x1b[0m\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The abort's line, its error on a second line, is written before the process ends with the code.
TEST(AbortWithDeathTest, WritesTheLineAndTheErrorThenEndsWithTheCode) {
    // The block runs in a child process, so setting monoOutput there does not reach the other
    // tests. The last argument is a regular expression, hence the escaped full stops. Both the
    // argument a%s and the error text hold a percent sign, which shows that neither is formatted a
    // second time.
    EXPECT_EXIT(
        {
            monoOutput = true;
            Error err("bad %d file");
            abortWithError(err, kConfig, "Failed to read %s.", {std::string("a%s")});
        },
        ::testing::ExitedWithCode(kConfig), "ABORTED: Failed to read a%s\\.\n         Error: bad %d file\\.\n");
}

}  // namespace
}  // namespace vextrolan

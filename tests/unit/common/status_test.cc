#include "common/status.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct StatusCase {
    const char* name;
    int code;
    bool abort;
    bool mono;
    const char* format;
    std::vector<FormatArg> args;
    const char* trailing;
    const char* expected;
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, IsComposedExactly) {
    const StatusCase& c = GetParam();
    std::string got;
    switch (c.args.size()) {
        case 0: got = composeStatus(c.code, c.abort, c.mono, c.format, {}, c.trailing); break;
        case 1: got = composeStatus(c.code, c.abort, c.mono, c.format, {c.args[0]}, c.trailing); break;
        default:
            got = composeStatus(c.code, c.abort, c.mono, c.format, {c.args[0], c.args[1], c.args[2]}, c.trailing);
    }
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, StatusLine,
    ::testing::Values(
        StatusCase{"MonoWarning", -1, false, true, "Failed to start tunnel: %s.", {std::string("<a:1 -> b:2>")}, "",
                   "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n"},
        StatusCase{"MonoAbort", 4, true, true, "No tunnels were activated.", {}, "",
                   "ABORTED: No tunnels were activated.\n"},
        StatusCase{"ZeroCodeIsSuccessEvenWhenAborting", 0, true, true, "Start successfully.", {}, "",
                   "SUCCESS: Start successfully.\n"},
        StatusCase{"ColourWithoutPlaceholders", 0, false, false, "Start successfully.", {}, "",
                   "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n"},
        StatusCase{"ColourAbortRecolorsEachPlaceholder", 1, true, false, "%d:%s - %d.",
                   {std::int64_t{3}, std::string("x"), std::int64_t{7}}, "",
                   "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m"
                   "\x1b[38;5;36m3\x1b[38;5;9m:\x1b[38;5;32mx\x1b[38;5;9m - \x1b[38;5;36m7\x1b[38;5;9m."
                   "\x1b[0m\n"},
        StatusCase{"ColourWarningRecolorsValues", -1, false, false, "v=%v", {std::string("1")}, "",
                   "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mv=\x1b[38;5;2m1\x1b[38;5;208m\x1b[0m\n"},
        StatusCase{"TrailingTextIsNotAFormat", -1, false, true, "Failed: %s.", {std::string("f")},
                   "\n         Error: 100%d %s.", "WARNING: Failed: f.\n         Error: 100%d %s.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorSuffix, MonoAndColourForms) {
    EXPECT_EQ(errorSuffix("no such file", true), "\n         Error: no such file.");
    EXPECT_EQ(errorSuffix("a %d b", false),
              "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196ma %d b\x1b[38;5;196m.");
}

TEST(CheckError, NoErrorPrintsNothingAndReturnsFalse) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CheckError(Status{}, true, 3, true, "never %s", {std::string("x")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckError, WarningWithErrorTextHoldingDirectives) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CheckError(Error("bad %d%s file"), false, -1, true, "Failed to read %s.", {std::string("a%s")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Failed to read a%s.\n         Error: bad %d%s file.\n");
}

TEST(OutputErrorDeathTest, AbortWritesNewlineToStdoutAndExitsWithCode) {
    EXPECT_EXIT(OutputError(true, 3, true, "Failed."), ::testing::ExitedWithCode(3), "ABORTED: Failed\\.");
}

}  // namespace
}  // namespace vextrolan

/*
 * Checks where warnings and aborts go. With a sink set, each arrives there as a ReportedLine, the
 * console stays silent, and an abort throws ReportedAbort instead of ending the process. Without a
 * sink, a warning is written to standard error. The sink is global state, so the fixture sets and
 * clears it around each test.
 */
#include <gtest/gtest.h>

#include "common/status.h"

namespace vextrolan {
namespace {

// Sets a sink collecting into lines for the test's length, and always takes it away again.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds this, so the sink must be gone before the fixture is destroyed;
        // TearDown runs before that, even after a failed ASSERT.
        setReportSink([this](const ReportedLine& line) { lines.push_back(line); });
    }
    void TearDown() override { setReportSink({}); }
    std::vector<ReportedLine> lines;
};

TEST_F(SinkTest, WarningsGoToTheSinkAndNothingIsWritten) {
    testing::internal::CaptureStderr();
    Error err("open x: No such file or directory");
    warnError(err, "Failed to read %s.", {std::string("x")});
    warn("Plain %d.", {std::int64_t{7}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // ASSERT stops the test here, since the checks below index into lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::kWarning);
    EXPECT_EQ(lines[0].text, "Failed to read x.");
    EXPECT_EQ(lines[0].error, "open x: No such file or directory");
    EXPECT_EQ(lines[1].text, "Plain 7.");
    // A warning without an Error leaves the field unset, which differs from an empty text.
    EXPECT_FALSE(lines[1].error.has_value());
}

TEST_F(SinkTest, AnAbortReachesTheSinkThenThrowsWithItsCode) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        abortWith(kFiles, "Failed %s.", {std::string("here")});
        FAIL() << "abortWith returned";
    } catch (const ReportedAbort& abort) {
        EXPECT_EQ(abort.code, kFiles);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::kAbort);
    EXPECT_EQ(lines[0].code, kFiles);
    EXPECT_EQ(lines[0].text, "Failed here.");
}

TEST_F(SinkTest, AnAbortWithAnErrorHandsOverItsPlace) {
    EXPECT_THROW(abortWithError(Error("bad", SourcePlace{"/inc.json", 4}), kConfig,
                                "Failed to read configuration file: %s.", {std::string("/c.json")}),
                 ReportedAbort);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, kConfig);
    EXPECT_EQ(lines[0].error, "bad");
    // The error's place reaches the sink as a value.
    EXPECT_EQ(lines[0].where.file, "/inc.json");
    EXPECT_EQ(lines[0].where.line, 4);
}

TEST(ReportSink, WithoutASinkTheConsoleLineIsUnchanged) {
    setReportSink({});
    testing::internal::CaptureStderr();
    // monoOutput is global too; it is put back so that later tests see the value they expect.
    bool saved = monoOutput;
    monoOutput = true;
    warn("Failed to start tunnel: %s.", {std::string("<a:1 -> b:2>")});
    monoOutput = saved;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n");
}

}  // namespace
}  // namespace vextrolan

/*
 * Feeds revision stamps to GetBuild and checks that the global buildNumber only moves up, then
 * prints the version banner from that same global. Because both tests share it, each one sets
 * buildNumber before using it and neither depends on the order they run in.
 */
#include "console/usage.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct BuildCase {
    const char* name;
    std::vector<const char*> stamps;
    std::int64_t expected;
};

class GetBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(GetBuildTest, RaisesToHighestReadableRevision) {
    // The global keeps its value between cases, and GetBuild only raises it. Left at 6137 by the
    // first case, it would break NothingAfterColonIsIgnored, which expects 0.
    buildNumber = 0;
    for (const char* s : GetParam().stamps) GetBuild(s);
    EXPECT_EQ(buildNumber, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, GetBuildTest,
    ::testing::Values(
        BuildCase{"ProgramStampsGive6137",
                  {"$Rev: 5502 $", "$Rev: 6137 $", "$Rev: 5502 $", "$Rev: 5389 $", "$Rev: 5347 $", "$Rev: 5546 $"},
                  6137},
        BuildCase{"LargerStampRaises", {"$Rev: 6137 $", "$Rev: 7000 $"}, 7000},
        BuildCase{"StampWithoutColonChangesNothing", {"$Rev: 6137 $", "$Rev 9999 $"}, 6137},
        BuildCase{"NonNumericRevisionChangesNothing", {"$Rev: 6137 $", "$Rev: 9x $"}, 6137},
        BuildCase{"NothingAfterColonIsIgnored", {"$Rev:"}, 0},
        BuildCase{"ExplicitPlusSignReads", {"$Rev: +42 $"}, 42},
        BuildCase{"NegativeNeverLowers", {"$Rev: 10 $", "$Rev: -50 $"}, 10},
        BuildCase{"OutOfRangeCountsAsZero", {"$Rev: 99999999999999999999 $"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionBanner, PlainAndColoured) {
    buildNumber = 6137;
    EXPECT_EQ(versionBanner(true), "\nVextrolan (version 1.1, build 6137)\n");
    EXPECT_EQ(versionBanner(false),
              "\n\x1b[38;5;13;1mVextrolan \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n");
}

}  // namespace
}  // namespace vextrolan

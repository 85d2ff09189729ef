/*
 * Feeds lists of revision stamps to GetBuild and checks the highest number it leaves in the shared
 * buildNumber.
 */
#include "common/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vextrolan {
namespace {

struct BuildCase {
    const char* name;
    std::vector<const char*> stamps;
    std::int64_t expected;
};

class GetBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(GetBuildTest, RaisesToHighestReadableRevision) {
    // buildNumber outlives a case when the suite runs in one process, so without this reset the
    // 7000 of one row would still stand in the next and fail it.
    buildNumber = 0;
    for (const char* s : GetParam().stamps) GetBuild(s);
    EXPECT_EQ(buildNumber, GetParam().expected);
}

// In the first row 5502 raises 0 to 5502, 6137 raises it again, and the four later stamps are
// lower and change nothing.
INSTANTIATE_TEST_SUITE_P(
    Stamps, GetBuildTest,
    ::testing::Values(
        BuildCase{"ProgramStampsGive6137",
                  {"$Rev: 5502 $", "$Rev: 6137 $", "$Rev: 5502 $", "$Rev: 5389 $", "$Rev: 5347 $", "$Rev: 5546 $"},
                  6137},
        BuildCase{"LargerStampRaises", {"$Rev: 6137 $", "$Rev: 7000 $"}, 7000},
        BuildCase{"StampWithoutColonChangesNothing", {"$Rev: 6137 $", "$Rev 9999 $"}, 6137},
        BuildCase{"NonNumericRevisionChangesNothing", {"$Rev: 6137 $", "$Rev: 9x $"}, 6137},
        BuildCase{"NothingAfterColonIsIgnored", {"$Rev:"}, 0}, BuildCase{"ExplicitPlusSignReads", {"$Rev: +42 $"}, 42},
        BuildCase{"NegativeNeverLowers", {"$Rev: 10 $", "$Rev: -50 $"}, 10},
        BuildCase{"OutOfRangeCountsAsZero", {"$Rev: 99999999999999999999 $"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

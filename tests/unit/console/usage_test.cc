/*
 * Checks the version banner, plain for true and coloured for false, with the global buildNumber
 * set first because the banner prints it.
 */
#include "console/usage.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

TEST(VersionBanner, PlainAndColoured) {
    buildNumber = 6137;
    EXPECT_EQ(versionBanner(true), "\nVextrolan (version 1.1, build 6137)\n");
    EXPECT_EQ(versionBanner(false),
              "\n\x1b[38;5;13;1mVextrolan \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n");
}

}  // namespace
}  // namespace vextrolan

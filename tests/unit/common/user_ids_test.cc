/*
 * Checks the lookup of user and group ids by name, and of the current user's name, against the
 * account database of the machine it runs on. Ids and names that vary between machines are read
 * with getgrnam and getpwuid, and a test skips itself when an entry or privilege it needs is
 * absent.
 */
#include "common/user_ids.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace vextrolan {
namespace {

TEST(GetUserIds, RootWithPrimaryOrNamedGroup) {
    Result<UserIds> ids = GetUserIds("root", "");
    ASSERT_TRUE(ids) << ids.error().text;
    EXPECT_EQ(ids->uid, 0u);
    EXPECT_EQ(ids->gid, 0u);

    const group* nogroup = getgrnam("nogroup");
    // A skip here comes after the primary group was checked; only the named group stays untested.
    if (nogroup == nullptr) GTEST_SKIP() << "no group called nogroup here";
    Result<UserIds> named = GetUserIds("root", "nogroup");
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(named->uid, 0u);
    EXPECT_EQ(named->gid, nogroup->gr_gid);
}

struct UnknownCase {
    const char* name;
    const char* user;
    const char* group;
    const char* error;
};

class GetUserIdsUnknown : public ::testing::TestWithParam<UnknownCase> {};

// The group rows use root so that the user lookup succeeds and the error is about the group. An
// empty group means the primary group, but an empty user is an error, with nothing after the last
// space.
TEST_P(GetUserIdsUnknown, IsAnErrorNamingIt) {
    const UnknownCase& c = GetParam();
    Result<UserIds> ids = GetUserIds(c.user, c.group);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().text, c.error);
}

// Ids written as names are not ids: uid 0 and gid 0 exist, yet "0" is no user's or group's name.
INSTANTIATE_TEST_SUITE_P(
    Names, GetUserIdsUnknown,
    ::testing::Values(UnknownCase{"User", "no-such-user-vx", "", "user: unknown user no-such-user-vx"},
                      UnknownCase{"Group", "root", "no-such-group-vx", "group: unknown group no-such-group-vx"},
                      UnknownCase{"EmptyUser", "", "", "user: unknown user "},
                      UnknownCase{"NumericUser", "0", "", "user: unknown user 0"},
                      UnknownCase{"NumericGroup", "root", "0", "group: unknown group 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurrentUserName, IsTheRealUsersEntry) {
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr) GTEST_SKIP() << "the test runs under a user id without an entry";
    Result<std::string> name = currentUserName();
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, pw->pw_name);
}

TEST(CurrentUserName, UserIdWithoutEntryIsAnError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an entry";
    constexpr uid_t kStray = 54321;
    if (getpwuid(kStray) != nullptr) GTEST_SKIP() << "user id 54321 has an entry here";
    // Root cannot be regained after this setuid, so it runs in the child process of a death test.
    // Exit code 2 means the switch failed, 1 that a name came back; 0 with the matching stderr
    // text is the pass.
    EXPECT_EXIT(
        {
            if (setuid(kStray) != 0) _exit(2);
            Result<std::string> name = currentUserName();
            if (name) {
                fprintf(stderr, "got a name: %s\n", name->c_str());
                _exit(1);
            }
            fprintf(stderr, "%s\n", name.error().text.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^user: unknown userid 54321\n$");
}

}  // namespace
}  // namespace vextrolan

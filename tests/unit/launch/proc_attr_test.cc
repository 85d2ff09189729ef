#include "launch/proc_attr.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vextrolan {
namespace {

namespace fs = std::filesystem;

class StartProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vx-proc-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The started program may run as another user and writes its report here.
        fs::permissions(dir_, fs::perms::all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a shell line as the started program, waits for it and returns what it wrote to "out".
    std::string runShell(const std::string& line, const Credential& cred) {
        std::string out = dir_ + "/out";
        Result<pid_t> pid = startProcess("/bin/sh", {"sh", "-c", line + " > " + out, "arg0", "two words"}, cred);
        if (!pid) return "error: " + pid.error().text;
        int status = 0;
        EXPECT_EQ(waitpid(*pid, &status, 0), *pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

TEST_F(StartProcess, PassesArgumentsEnvironmentAndWorkingDirectory) {
    setenv("VX_PROC_TEST", "inherited", 1);
    Credential self{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid()), false};
    std::string got = runShell("printf '%s|%s|%s|%s' \"$0\" \"$1\" \"$VX_PROC_TEST\" \"$(pwd -P)\"", self);
    unsetenv("VX_PROC_TEST");
    EXPECT_EQ(got, "arg0|two words|inherited|" + fs::canonical(fs::current_path()).string());
}

TEST_F(StartProcess, SameSessionAndProcessGroup) {
    Credential self{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid()), false};
    std::string got = runShell("ps -o sid=,pgid= -p $$ | tr -s ' ' | sed 's/^ //'", self);
    EXPECT_EQ(got, std::to_string(getsid(0)) + " " + std::to_string(getpgrp()) + "\n");
}

// The superuser hands over to nobody; with set_groups the supplementary list is the group alone,
// without it the parent's list stays.
TEST_F(StartProcess, RunsUnderTheGivenIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
    EXPECT_EQ(runShell("echo $(id -u) $(id -g) $(id -G)", Credential{65534, 65534, true}), "65534 65534 65534\n");
    EXPECT_EQ(runShell("echo $(id -u) $(id -g) $(id -G)", Credential{65534, 100, true}), "65534 100 100\n");
    std::string kept = runShell("cat /proc/self/status | grep ^Groups:", Credential{65534, 65534, false});
    std::string ours;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Groups:", 0) == 0) ours = line + "\n";
    }
    EXPECT_EQ(kept, ours);
}

TEST_F(StartProcess, ExecFailureIsReported) {
    Credential self{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid()), false};
    Result<pid_t> pid = startProcess(dir_ + "/missing", {"missing"}, self);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().text, "fork/exec " + dir_ + "/missing: exec: No such file or directory");
    // The failed child has been collected.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// Runs in a death-test child without privileges: 0 when the refused step is reported and the target
// program never ran.
int startRefused(const Credential& cred, const std::string& expected, const std::string& marker) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    Result<pid_t> pid = startProcess("/bin/sh", {"sh", "-c", "touch " + marker}, cred);
    std::string text = pid ? "started" : pid.error().text;
    fprintf(stderr, "%s\n", text.c_str());
    usleep(100 * 1000);
    return text == expected && !fs::exists(marker) ? 0 : 1;
}

struct RefusedCase {
    const char* name;
    Credential cred;
    const char* step;
};

class StartProcessRefused : public StartProcess, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StartProcessRefused, NeverRunsWithOtherIds) {
    const RefusedCase& c = GetParam();
    std::string expected = std::string("fork/exec /bin/sh: ") + c.step + ": Operation not permitted";
    EXPECT_EXIT(_exit(startRefused(c.cred, expected, dir_ + "/ran")), ::testing::ExitedWithCode(0), "");
}

// Run unprivileged as nobody (65534:65534): another group, another user, or a group list change.
INSTANTIATE_TEST_SUITE_P(Unprivileged, StartProcessRefused,
                         ::testing::Values(RefusedCase{"Group", {65534, 0, false}, "setgid"},
                                           RefusedCase{"User", {0, 65534, false}, "setuid"},
                                           RefusedCase{"Groups", {65534, 65534, true}, "setgroups"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

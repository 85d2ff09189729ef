#include "launch/proc_attr.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vextrolan {
namespace {

// What the child reports through the pipe when a step fails: the step and its errno.
enum class Step : int { kSetGroups = 1, kSetGid, kSetUid, kExec };

struct ChildFailure {
    Step step;
    int err;
};

const char* stepName(Step step) {
    switch (step) {
        case Step::kSetGroups: return "setgroups";
        case Step::kSetGid: return "setgid";
        case Step::kSetUid: return "setuid";
        case Step::kExec: return "exec";
    }
    return "start";
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childFail(int fd, Step step) {
    ChildFailure f{step, errno};
    while (write(fd, &f, sizeof f) < 0 && errno == EINTR) {
    }
    _exit(127);
}

[[noreturn]] void runChild(int report_fd, const char* path, char* const* argv, const Credential& cred) {
    gid_t gid = cred.gid;
    // Groups first, then the group id, the user id last: once the user id is dropped the others can
    // no longer be changed.
    if (cred.set_groups && setgroups(1, &gid) != 0) childFail(report_fd, Step::kSetGroups);
    if (setgid(gid) != 0) childFail(report_fd, Step::kSetGid);
    if (setuid(cred.uid) != 0) childFail(report_fd, Step::kSetUid);
    // The program gets descriptors 0 to 2 only: anything else this process inherited stays out of a
    // long-running process under another user. Kernels without the flag keep the old behaviour.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(path, argv, environ);
    childFail(report_fd, Step::kExec);
}

}  // namespace

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, const Credential& cred) {
    // Everything the child needs is built before the fork; the child only makes system calls.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The write end closes on a successful exec, so end-of-file on the read end means the program runs.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return systemError("fork/exec " + path + ": pipe");

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return systemError("fork/exec " + path + ": fork", err);
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(fds[1], path.c_str(), argv.data(), cred);
    }
    close(fds[1]);

    ChildFailure failure{};
    size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n = read(fds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (got == 0) return pid;

    // The child has reported and is ending; collect it so that no zombie is left behind.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure) return Error("fork/exec " + path + ": incomplete report from the child");
    return systemError("fork/exec " + path + ": " + stepName(failure.step), failure.err);
}

}  // namespace vextrolan

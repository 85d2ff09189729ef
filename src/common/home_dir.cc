#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/paths.h"

extern char** environ;

namespace vextrolan {

namespace {

// Runs a program found through PATH by the rule of lookPath, never through the C library's own
// default search path, with the inherited environment and returns what it wrote on
// standard output; standard input and error go to the null device so a prompt or a complaint
// never reaches the terminal.
Result<std::string> captureOutput(const std::vector<std::string>& argv) {
    Result<std::string> program = lookPath(argv[0]);
    if (!program) return program.error();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return systemError("exec " + argv[0], rc);
    }

    std::string out;
    char buf[4096];
    Status read_err;
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            read_err = systemError("read output of " + argv[0]);
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return systemError("wait " + argv[0]);
    }
    if (read_err) return *read_err;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return Error(argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return Error(argv[0] + ": signal " + std::to_string(WTERMSIG(status)));
    }
    return out;
}

std::string trimOutput(const std::string& s) {
    const char* ws = "\n\r\t ";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> HomeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);

    Result<std::string> entry = captureOutput({"getent", "passwd", std::to_string(::getuid())});
    if (!entry) {
        // Without getent the shell's idea of the home directory still serves.
        if (entry.error().sys_errno != ENOENT) return entry.error();
    } else {
        std::string line = trimOutput(*entry);
        if (!line.empty()) {
            // name:password:uid:gid:gecos:home:shell; the last field keeps any further colons.
            std::vector<std::string> fields;
            size_t start = 0;
            while (fields.size() < 6) {
                size_t colon = line.find(':', start);
                if (colon == std::string::npos) break;
                fields.push_back(line.substr(start, colon - start));
                start = colon + 1;
            }
            fields.push_back(line.substr(start));
            if (fields.size() >= 6) return fields[5];
        }
    }

    Result<std::string> shell = captureOutput({"sh", "-c", "cd && pwd"});
    if (!shell) return shell.error();
    std::string dir = trimOutput(*shell);
    if (dir.empty()) return Error("Blank output when reading home directory.");
    return dir;
}

}  // namespace vextrolan

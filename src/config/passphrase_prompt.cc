#include "config/passphrase_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/process_exit.h"
#include "common/secret_text.h"
#include "common/text.h"

namespace vextrolan {

namespace {

// Runs "/bin/stty <arg>" on the process's own standard descriptors, with no PATH search and an empty
// environment, and waits for it. Its exit status does not matter: only starting and waiting can fail.
Status runStty(const char* arg) {
    char prog[] = "stty";
    char word[8] = {};
    strncpy(word, arg, sizeof word - 1);
    char* argv[] = {prog, word, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/stty", nullptr, nullptr, argv, envp);
    if (rc != 0) return systemError("fork/exec", "/bin/stty", rc);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return systemError("wait", "/bin/stty");
    }
    return std::nullopt;
}

void makeBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

struct LineRead {
    std::string text;
    Status err;
};

// One byte per read, so that the descriptor is left just after the line's "\n".
LineRead readLine() {
    LineRead r;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(0, &c, 1);
        if (n == 1) {
            // Grown only by wiping, so that no earlier copy of the line is left in freed memory.
            appendWiping(r.text, std::string_view(&c, 1));
            if (c == '\n') return r;
            continue;
        }
        if (n == 0) {
            r.err = Error("EOF");
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking pipe: wait for the rest of the line instead of failing half-way.
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        r.err = systemError("read", "/dev/stdin");
        return r;
    }
}

// Trims the line and wipes the untrimmed copy, which holds the pass phrase too. The pass phrase is
// kept on the heap, so that handing it on moves no copy of it around.
Result<std::string> finish(LineRead& r, Status err) {
    std::string text = heapCopy(trimUnicodeSpace(r.text));
    wipeString(r.text);
    if (err) {
        wipeString(text);
        return *err;
    }
    return text;
}

// Writes the closing "\n" as the very last action of every way out.
struct ClosingNewline {
    int fd;
    ~ClosingNewline() { writeAll(fd, "\n"); }
};

}  // namespace

Result<std::string> GetPassword(std::string_view prompt, int writer_fd) {
    if (!prompt.empty()) writeAll(writer_fd, prompt);
    ClosingNewline closing{writer_fd};

    struct stat st;
    bool terminal = ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
    if (!terminal) {
        LineRead r = readLine();
        Status err = r.err;
        return finish(r, err);
    }

    // stty works on the shared terminal through these descriptors and needs them blocking.
    for (int fd : {0, 1, 2}) makeBlocking(fd);
    if (Status err = runStty("-echo")) return *err;
    LineRead r = readLine();
    Status restore = runStty("echo");
    Status err = r.err ? r.err : restore;
    return finish(r, err);
}

}  // namespace vextrolan

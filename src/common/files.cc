/*
 * Reads files whole and checks paths through direct system calls, handing failures back as Error
 * values.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vextrolan {

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path);
    std::string text;
    struct stat st;
    // The size only saves reallocations; the loop below reads until end of file, so a file that
    // grows or reports size 0 is still read in full.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close, which may overwrite errno.
            Error err = systemError("read", path);
            ::close(fd);
            return err;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

Status checkIsFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path);
    if (S_ISDIR(st.st_mode)) return Error(path + " isn't a file");
    return std::nullopt;
}

}  // namespace vextrolan

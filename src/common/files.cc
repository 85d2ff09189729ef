#include "common/files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/secret_text.h"

namespace vextrolan {

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path);
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.reserve(static_cast<size_t>(st.st_size));
    }
    // The file may hold pass phrases: neither the buffer nor a grown text keeps a copy of it.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error err = systemError("read", path);
            ::close(fd);
            explicit_bzero(buf, sizeof buf);
            wipeString(text);
            return err;
        }
        appendWiping(text, std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    explicit_bzero(buf, sizeof buf);
    return text;
}

Status checkIsFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path);
    if (S_ISDIR(st.st_mode)) return Error(path + " isn't a file");
    return std::nullopt;
}

}  // namespace vextrolan

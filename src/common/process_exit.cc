#include "common/process_exit.h"

#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vextrolan {

void writeAll(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void exitProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that normally runs at exit; sanitizer builds run it here.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

}  // namespace vextrolan

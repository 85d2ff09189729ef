#include "services/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/status.h"

namespace vextrolan {

void notifyOrWarn(std::string_view state) {
    if (Status err = notifyServiceManager(state)) {
        // The first assignment names the state; a STATUS= after it says nothing the warning needs.
        warnError(*err, "Failed to notify the service manager of %s.",
                  {std::string(state.substr(0, state.find('\n')))});
    }
}

Status notifyServiceManager(std::string_view state) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(where);
    if (len >= sizeof addr.sun_path) return Error(std::string("NOTIFY_SOCKET ") + where + ": name too long");
    std::memcpy(addr.sun_path, where, len);
    // An abstract name has no terminating zero; its length is all the kernel goes by.
    if (where[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (where[0] == '@' ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("notify socket");
    ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    Status result;
    if (sent < 0) result = systemError("notify " + std::string(where));
    ::close(fd);
    return result;
}

void notifyReady(std::string_view status) {
    if (status.empty()) {
        notifyOrWarn("READY=1");
        return;
    }
    // A line feed would start another assignment.
    std::string state = "READY=1\nSTATUS=";
    for (char c : status) state += c == '\n' ? ' ' : c;
    notifyOrWarn(state);
}

}  // namespace vextrolan

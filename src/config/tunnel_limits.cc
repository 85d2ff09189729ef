#include "config/tunnel_limits.h"

#include <algorithm>

#include "common/text.h"

namespace vextrolan {

namespace {

// Beyond this a limit is as good as none, and timer arithmetic stays in range.
constexpr std::int64_t kLongestSeconds = 10LL * 365 * 24 * 3600;

Result<std::int64_t> notNegative(const Later<std::int64_t>& value, const char* key, std::int64_t fallback) {
    std::int64_t v = value.valueOr(fallback);
    if (v < 0) return keyError(key, "\"" + std::string(key) + "\" must be 0 or more, not " + std::to_string(v));
    return v;
}

}  // namespace

Result<TunnelLimits> listenLimits(const TCPListen& listen, TunnelLimits limits) {
    const bool tls = listen.Certs && !listen.Certs->empty();
    Result<std::int64_t> handshake =
        notNegative(listen.HandshakeTimeout, "handshake-timeout", tls ? kDefaultHandshakeTimeout.count() : 0);
    if (!handshake) return handshake.error();
    Result<std::int64_t> max = notNegative(listen.MaxConnections, "max-connections", 0);
    if (!max) return max.error();
    limits.handshake_timeout = std::chrono::seconds(std::min(*handshake, kLongestSeconds));
    limits.max_connections = *max;
    limits.accept_proxy = listen.ProxyProtocol.valueOr(false);
    return limits;
}

Result<TunnelLimits> connectLimits(const TCPConnect& connect, TunnelLimits limits) {
    Result<std::int64_t> idle = notNegative(connect.IdleTimeout, "idle-timeout", 0);
    if (!idle) return idle.error();
    limits.idle_timeout = std::chrono::seconds(std::min(*idle, kLongestSeconds));
    if (connect.ProxyProtocol) {
        std::string word = lowerUnicode(trimUnicodeSpace(*connect.ProxyProtocol));
        if (word == "v1") {
            limits.send_proxy = ProxyVersion::kV1;
        } else if (word == "v2") {
            limits.send_proxy = ProxyVersion::kV2;
        } else {
            return keyError("proxy-protocol",
                            "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"" + *connect.ProxyProtocol + "\"");
        }
    }
    return limits;
}

}  // namespace vextrolan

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

Result<std::optional<std::vector<IpNetwork>>> proxySources(const TCPListen& listen,
                                                           std::optional<std::size_t>* bad_entry) {
    if (!listen.ProxySources) return std::optional<std::vector<IpNetwork>>();
    // Without headers to take there is nothing to restrict; ignoring the list would leave the port
    // open to every peer while its owner believes otherwise.
    if (!listen.ProxyProtocol.valueOr(false))
        return keyError("proxy-sources", "\"proxy-sources\" needs \"proxy-protocol\": true");
    const std::vector<std::string>& entries = *listen.ProxySources;
    std::vector<IpNetwork> networks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        Result<IpNetwork> network = parseIpNetwork(entry);
        if (!network) {
            if (bad_entry) *bad_entry = i;
            return keyError("proxy-sources", "\"proxy-sources\" entry \"" + entry + "\": " + network.error().text);
        }
        networks.push_back(*network);
    }
    return std::optional(std::move(networks));
}

Result<TunnelLimits> listenLimits(const TCPListen& listen, TunnelLimits limits) {
    const bool tls = listen.Certs && !listen.Certs->empty();
    limits.accept_proxy = listen.ProxyProtocol.valueOr(false);
    // A client that never sends its header holds a descriptor as long as one that never ends its
    // handshake, so both kinds of listener get the same default.
    const std::int64_t handshake_default = tls || limits.accept_proxy ? kDefaultHandshakeTimeout.count() : 0;
    Result<std::int64_t> handshake = notNegative(listen.HandshakeTimeout, "handshake-timeout", handshake_default);
    if (!handshake) return handshake.error();
    Result<std::int64_t> max = notNegative(listen.MaxConnections, "max-connections", 0);
    if (!max) return max.error();
    Result<std::optional<std::vector<IpNetwork>>> sources = proxySources(listen);
    if (!sources) return sources.error();
    limits.handshake_timeout = std::chrono::seconds(std::min(*handshake, kLongestSeconds));
    limits.max_connections = *max;
    limits.proxy_sources = std::move(*sources);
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

// The limits an internet-facing tunnel may set, checked and with their defaults filled in: how long
// a client may take over its handshake, how long a relay may stay silent, how many connections the
// tunnel holds at once, and the PROXY protocol on either side with the peers a header is taken from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "config/ip_networks.h"
#include "config/model.h"

namespace vextrolan {

enum class ProxyVersion { kNone, kV1, kV2 };

struct TunnelLimits {
    std::chrono::seconds handshake_timeout{0};  // 0: no limit
    std::chrono::seconds idle_timeout{0};       // 0: none
    std::int64_t max_connections = 0;           // 0: no limit
    bool accept_proxy = false;                  // clients start with a PROXY header
    // The peers a PROXY header is taken from; none: every peer. Any other is closed unread.
    std::optional<std::vector<IpNetwork>> proxy_sources;
    ProxyVersion send_proxy = ProxyVersion::kNone;
};

// A TLS listener's clients get this long for their handshake, and a PROXY listener's for their
// header, unless the tunnel says otherwise.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{60};

// The networks of "proxy-sources", none when the key is unset; an error when an entry names no
// network (its index then goes to bad_entry, when given) or when the listener takes no PROXY header.
Result<std::optional<std::vector<IpNetwork>>> proxySources(const TCPListen& listen,
                                                           std::optional<std::size_t>* bad_entry = nullptr);

// The listen side's limits, or the error that names the first invalid value.
Result<TunnelLimits> listenLimits(const TCPListen& listen, TunnelLimits limits = {});
// The connect side's, added to those of the listen side.
Result<TunnelLimits> connectLimits(const TCPConnect& connect, TunnelLimits limits);

}  // namespace vextrolan

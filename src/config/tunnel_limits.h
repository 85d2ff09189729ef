// The limits an internet-facing tunnel may set, checked and with their defaults filled in: how long
// a client may take over its handshake, how long a relay may stay silent, how many connections the
// tunnel holds at once, and the PROXY protocol on either side.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "config/model.h"

namespace vextrolan {

enum class ProxyVersion { kNone, kV1, kV2 };

struct TunnelLimits {
    std::chrono::seconds handshake_timeout{0};  // 0: no limit
    std::chrono::seconds idle_timeout{0};       // 0: none
    std::int64_t max_connections = 0;           // 0: no limit
    bool accept_proxy = false;                  // clients start with a PROXY header
    ProxyVersion send_proxy = ProxyVersion::kNone;
};

// A TLS listener's clients get this long for their handshake unless the tunnel says otherwise.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{60};

// The listen side's limits, or the error that names the first invalid value.
Result<TunnelLimits> listenLimits(const TCPListen& listen, TunnelLimits limits = {});
// The connect side's, added to those of the listen side.
Result<TunnelLimits> connectLimits(const TCPConnect& connect, TunnelLimits limits);

}  // namespace vextrolan

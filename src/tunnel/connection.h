// One accepted connection: dial the backend within the tunnel's time-out, then relay.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/model.h"
#include "config/tunnel_limits.h"
#include "metrics/counters.h"
#include "net/stream.h"
#include "tls/backend_profile.h"
#include "tls/context.h"
#include "tunnel/connection_log.h"
#include "tunnel/connection_slots.h"
#include "tunnel/relay.h"
#include "tunnel/warning_limit.h"

namespace vextrolan {

// On accepted and dialled sockets alike: Nagle off; keep-alive probes every 15 seconds, so that an
// idle peer that stops answering is let go after about 150 seconds, and one that leaves data
// unacknowledged for as long is too.
void tuneSocket(Socket& s);

// The dial's own time-out: none for 0, an immediate time-out for a negative value.
struct DialTimeout {
    enum Kind { kNone, kExpired, kAfter } kind = kNone;
    std::chrono::seconds after{0};
};
DialTimeout dialTimeout(std::int64_t seconds);

// Opens and connects `socket` to each endpoint in turn until one accepts; otherwise the first
// failure. A cancel of the calling coroutine (the dial's time-out) stops it: "cancelled", the socket
// closed.
Task<Status> connectInTurn(Socket& socket, const std::vector<tcp::endpoint>& endpoints);

// Dials Connect.Addr:Connect.Port (every resolved address in turn, all within the one time-out) as
// plain TCP, or with TLS when the tunnel has a backend profile (Connect.ConnectTLS), the handshake
// inside the same time-out. The backend profile's warnings go through `warnings` when given. A
// PROXY header, when given, is the first thing written on the TCP connection, also within the
// time-out.
Task<Result<StreamPtr>> dialBackend(const Tunnel& tunnel, const BackendProfile* backend_tls,
                                    WarningLimiter* warnings = nullptr, const std::string& proxy_header = {});

// A tunnel as its connections see it: the record, the listener's TLS context (null for a plain
// listener), the profile its dials share when the backend speaks TLS (null otherwise), its limits,
// its warning limiter, its connection slots (null without max-connections) and its metrics handle
// (none without the endpoint). One object, so a connection's frame holds one pointer for all; it
// lives as long as the tunnel runs with it and as long as any connection that started with it.
struct RunningTunnel {
    Tunnel record;
    std::shared_ptr<const TLSContext> listener_tls;
    std::shared_ptr<const BackendProfile> backend_tls;
    TunnelLimits limits;
    // Shared with the tunnel's later plans after a reload, so that the bounds of the warnings and of
    // the log lines hold across it, and so do the slots while max-connections stays the same.
    std::shared_ptr<WarningLimiter> warnings;
    std::shared_ptr<ConnectionSlots> slots;
    TunnelMetrics metrics;
    std::shared_ptr<ConnectionLog> log;  // null: no connection log
    // The listener's relays, shared with its later plans, so that a reload that removes the tunnel
    // can end them all; and the daemon's count of open connections (null: none counted).
    std::shared_ptr<RelayGroup> relays;
    std::atomic<std::int64_t>* open_count = nullptr;
};

// The handler task of one accepted connection; owns the client socket, the streams made of it and
// the backend stream it dials. On a TLS listener the client's handshake completes before the
// backend is dialled. The tunnel is shared by all handlers of the tunnel. When the tunnel has
// slots, the connection holds one (taken by the accept loop) until the handler ends; it counts as
// open for as long.
Task<> handleConn(Socket client, std::shared_ptr<const RunningTunnel> tunnel);

}  // namespace vextrolan

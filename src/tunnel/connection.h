// One accepted connection: dial the backend within the tunnel's time-out, then relay.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "common/error.h"
#include "config/model.h"
#include "net/stream.h"
#include "metrics/counters.h"
#include "tls/backend_profile.h"

namespace vextrolan {

// Nagle off and keep-alive probes every 15 seconds, on accepted and dialled sockets alike.
void tuneSocket(Socket& s);

// The dial's own time-out: none for 0, an immediate time-out for a negative value.
struct DialTimeout {
    enum Kind { kNone, kExpired, kAfter } kind = kNone;
    std::chrono::seconds after{0};
};
DialTimeout dialTimeout(std::int64_t seconds);

// Opens and connects `socket` to each endpoint in turn until one accepts; otherwise the first
// failure. Stops (with an error) as soon as `stop` is set, which the dial's timer does.
Task<Status> connectInTurn(Socket& socket, const std::vector<tcp::endpoint>& endpoints, const bool& stop);

// Dials Connect.Addr:Connect.Port (every resolved address in turn, all within the one time-out) as
// plain TCP, or with TLS when the tunnel has a backend profile (Connect.ConnectTLS), the handshake
// inside the same time-out.
Task<Result<StreamPtr>> dialBackend(const Tunnel& tunnel, const BackendProfile* backend_tls);

// A tunnel as its connections see it: the record, and the profile its dials share when the backend
// speaks TLS (null otherwise). One object, so a connection's frame holds one pointer for both.
struct RunningTunnel {
    Tunnel record;
    std::shared_ptr<const BackendProfile> backend_tls;
    TunnelMetrics metrics;
};

// The handler task of one accepted connection; owns the client stream and the backend stream it
// dials. The tunnel is shared read-only by all handlers of the tunnel.
Task<> handleConn(StreamPtr client, std::shared_ptr<const RunningTunnel> tunnel);

}  // namespace vextrolan

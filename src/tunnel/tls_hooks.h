// The points where TLS enters the tunnel runtime. Plain tunnels never reach the TLS parts; the TLS
// work fills in these functions (and ListenerTLS) without touching the runtime or the relay.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "config/model.h"
#include "net/stream.h"

namespace vextrolan {

// Once per tunnel before it listens, only when Connect.ConnectTLS is set: the connect side's custom
// string is applied to a throw-away set of TLS settings; an error aborts the process (status 2).
Status checkConnectCustom(const Tunnel& tunnel);

// What a TLS listener needs for every accepted connection, built once per tunnel.
struct ListenerTLS;

// Called when Listen.Certs has entries (whether or not they load). An error fails the tunnel's start.
Result<std::shared_ptr<const ListenerTLS>> buildListenerTLS(const Tunnel& tunnel);

// Wraps an accepted socket of a TLS listener; the server handshake runs on the stream's first
// read, inside the relay.
StreamPtr acceptTLS(Socket socket, const std::shared_ptr<const ListenerTLS>& tls);

// Called after the TCP connection to the backend is up, when Connect.ConnectTLS is set: builds the
// backend TLS settings and runs the client handshake on `socket`. The socket stays the caller's
// until success (then the returned stream owns it), so the dial's time-out can close it to end the
// handshake.
Task<Result<StreamPtr>> handshakeBackendTLS(Socket& socket, const Tunnel& tunnel);

}  // namespace vextrolan

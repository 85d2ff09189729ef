// The points where TLS enters the tunnel runtime, and where the TLS layer's warnings and errors are
// printed. Plain tunnels never reach the TLS parts.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "config/model.h"
#include "net/stream.h"
#include "tls/backend_profile.h"
#include "tls/context.h"
#include "tls/tls_stream.h"
#include "tunnel/warning_limit.h"

namespace vextrolan {

// Once per tunnel before it listens, only when Connect.ConnectTLS is set: what all its dials share.
// The error is an invalid connect-side custom string, which the caller turns into the abort.
Result<std::shared_ptr<const BackendProfile>> prepareBackendTLS(const Tunnel& tunnel);

// Called when Listen.Certs has entries (whether or not they load). Prints the listen side's
// warnings, then aborts the process (status 2) when its custom string is invalid. An error fails
// the tunnel's start.
Result<std::shared_ptr<const TLSContext>> buildListenerTLS(const Tunnel& tunnel);

// The server handshake on an accepted socket of a TLS listener, then the client's stream; call it
// once the socket is readable. The socket stays the caller's until success, so a time-out can close
// it to end the handshake. With facts given, they are filled in (on failure only the server name
// and the certificate's subject).
Task<Result<StreamPtr>> acceptClientTLS(Socket& socket, const std::shared_ptr<const TLSContext>& tls,
                                        ClientTLSFacts* facts = nullptr);

// Called after the TCP connection to the backend is up, when Connect.ConnectTLS is set: prints the
// warnings of the tunnel's backend settings (for every connection; through `warnings` when given)
// and runs the client handshake on `socket`. The socket stays the caller's until success (then the
// returned stream owns it), so the dial's time-out can close it to end the handshake.
Task<Result<StreamPtr>> handshakeBackendTLS(Socket& socket, const BackendProfile& profile,
                                            WarningLimiter* warnings = nullptr);

}  // namespace vextrolan

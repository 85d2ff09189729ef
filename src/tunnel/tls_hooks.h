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

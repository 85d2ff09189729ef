// TLS enters a connection here: the streams that carry the records, made from the contexts and the
// profile that the tunnel's plan built once.
#include "tunnel/tls_hooks.h"

#include "common/status.h"
#include "tls/tls_stream.h"

namespace vextrolan {

Task<Result<StreamPtr>> acceptClientTLS(Socket& socket, const std::shared_ptr<const TLSContext>& tls,
                                        ClientTLSFacts* facts) {
    Result<StreamPtr> stream = co_await acceptTLSStream(socket, tls, facts);
    co_return stream;
}

Task<Result<StreamPtr>> handshakeBackendTLS(Socket& socket, const BackendProfile& profile,
                                            WarningLimiter* warnings) {
    // The warnings come before the context check, so a profile that cannot connect still prints
    // them.
    for (const Message& m : profile.warnings) {
        if (warnings) {
            warnings->warn(m);
        } else {
            warn(m);
        }
    }
    // Without a context no handshake starts, and the socket is left untouched for the caller to
    // close.
    if (!profile.context) co_return profile.context_error;
    // The profile is shared by the tunnel's dials and is const here: each connection borrows its
    // context and must not change it.
    Result<StreamPtr> stream = co_await connectTLSStream(socket, profile.context);
    co_return stream;
}

}  // namespace vextrolan

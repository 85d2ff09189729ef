// TLS enters the runtime here: the listener's context and the backend's profile, both built once
// per tunnel, and the streams that carry the records.
#include "tunnel/tls_hooks.h"

#include "common/status.h"
#include "metrics/counters.h"
#include "tls/side_settings.h"
#include "tls/tls_stream.h"

namespace vextrolan {

// Only a failure to build the profile itself is an error here. A profile without a usable context
// still succeeds; handshakeBackendTLS returns its context_error on each dial.
Result<std::shared_ptr<const BackendProfile>> prepareBackendTLS(const Tunnel& tunnel) {
    Result<BackendProfile> profile = backendProfile(tunnel);
    if (!profile) return profile.error();
    return std::make_shared<const BackendProfile>(std::move(*profile));
}

Result<std::shared_ptr<const TLSContext>> buildListenerTLS(const Tunnel& tunnel) {
    SideSettings built = listenerSettings(tunnel);
    for (const Message& m : built.warnings) warn(m);
    if (built.invalid_custom) {
        abortWithError(*built.invalid_custom, kFiles, "Tunnel %s listen settings is invalid.", {tunnel.Name()});
    }
    // The settings are moved into the context, so nothing may read built.settings after this line.
    return TLSContext::create(TLSContext::Side::kListener, std::move(built.settings), handshakeCounter(tunnel.Name()));
}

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

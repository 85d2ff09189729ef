/*
 * Turns a tunnel's backend settings into its dial context; an invalid custom string comes back as
 * the error, while a context that fails is recorded in the profile.
 */
#include "tls/backend_profile.h"

#include "tls/side_settings.h"

namespace vextrolan {

Result<BackendProfile> backendProfile(const Tunnel& tunnel, const HandshakeObserver* observer) {
    SideSettings built = backendSettings(tunnel);
    if (built.invalid_custom) return *built.invalid_custom;
    BackendProfile profile;
    profile.warnings = std::move(built.warnings);
    Result<std::shared_ptr<const TLSContext>> context =
        TLSContext::create(TLSContext::Side::kDial, std::move(built.settings), observer);
    if (context) {
        profile.context = std::move(*context);
    } else {
        // A value still returns here, with a null context.
        profile.context_error = withKind(context.error(), ErrorKind::kTlsSetup);
    }
    return profile;
}

}  // namespace vextrolan

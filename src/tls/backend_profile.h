// What every dial of a tunnel shares, built once when the tunnel starts: its custom string parsed,
// its client key pairs and root pool decoded, and the dial context made from them. Nothing of the
// backend record differs between connections, so a dial only makes its SSL from the profile.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/status.h"
#include "config/model.h"
#include "tls/context.h"

namespace vextrolan {

struct BackendProfile {
    // Null when the context could not be made; every dial then fails with context_error.
    std::shared_ptr<const TLSContext> context;
    Error context_error;
    // What the record's key material gave, printed again for every connection.
    std::vector<Message> warnings;
};

// Once per tunnel, when Connect.ConnectTLS is set. The error is an invalid custom string. The
// observer, when given, must outlive the profile and is told each backend's certificate.
Result<BackendProfile> backendProfile(const Tunnel& tunnel, const HandshakeObserver* observer = nullptr);

}  // namespace vextrolan

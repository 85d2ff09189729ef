// The TLS settings of the two sides of a tunnel, built from its configuration record: the listener's
// once per tunnel, the backend's anew for every accepted connection, each with its warnings.
#pragma once

#include "config/model.h"
#include "tls/settings.h"

namespace vextrolan {

// Warns about every server certificate and CA text that does not load; aborts the process (status
// 2) when the listen side's custom string is invalid.
TLSSettings listenerSettings(const Tunnel& tunnel);

// Warns about every client certificate and CA text that does not load. The connect side's custom
// string was checked at tunnel start.
TLSSettings backendSettings(const Tunnel& tunnel);

// The policy word (already trimmed) to its policy; unknown words ask for no certificate.
ClientAuthPolicy clientAuthPolicy(const std::string& word);

}  // namespace vextrolan

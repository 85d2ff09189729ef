// The TLS settings of the two sides of a tunnel, built once per tunnel from its configuration
// record. Nothing is printed here: the warnings come back in the order they are to be printed.
#pragma once

#include <vector>

#include "common/status.h"
#include "config/model.h"
#include "tls/settings.h"

namespace vextrolan {

struct SideSettings {
    TLSSettings settings;
    std::vector<Message> warnings;
    Status invalid_custom;       // the side's custom string did not parse
    Status invalid_ticket_keys;  // the listener's loaded ticket keys did not decode
};

// Warns about every server certificate and CA text that does not load (a certificate the library
// refuses as its own does not load either); the custom string is applied last, so its error comes
// after the warnings.
SideSettings listenerSettings(const Tunnel& tunnel);

// The custom string first: when it is invalid, nothing else is built. Then warns about every
// client certificate (refused ones included, which are then never sent) and CA text that does not
// load.
SideSettings backendSettings(const Tunnel& tunnel);

}  // namespace vextrolan

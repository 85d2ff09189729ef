// The certificate texts a tunnel's start uses, and the warnings about those whose dates do not
// hold at a given moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "config/model.h"

namespace vextrolan {

struct CertificateText {
    const char* side;                  // "listen" or "connect"
    std::optional<std::size_t> entry;  // the certs entry whose certificate text it is; none for a CA text
    const std::string* file;           // the name it was read from, resolved
    const std::string* pem;
};

// Each certs entry's certificate text and each CA text of the listen side, then those of the
// connect side when it dials with TLS (only then are they loaded); pointers into the tunnel.
std::vector<CertificateText> certificateTexts(const Tunnel& tunnel);

// A warning for every certificate of those texts that has expired or is not yet valid at `now`,
// in that order; a certificate whose dates cannot be read gives none.
std::vector<Message> certificateDateWarnings(const Config& config, std::int64_t now);

}  // namespace vextrolan

// What an operator needs to know about a certificate's lifetime: whose it is, when it begins and
// when it ends, and whether a moment falls outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/status.h"
#include "x509/key_pair.h"

namespace vextrolan {

struct CertificateDates {
    std::string subject;          // RFC 2253 form, "CN=localhost,O=Example"
    std::int64_t not_before = 0;  // seconds since the epoch, UTC
    std::string not_before_text;  // "2031-05-04 12:00:00 UTC"
    std::int64_t not_after = 0;
    std::string not_after_text;
};

// The dates of one certificate; an error when its notBefore or notAfter field cannot be read.
Result<CertificateDates> certificateDates(X509* cert);

// Every certificate of the pair's chain, leaf first.
std::vector<Result<CertificateDates>> chainDates(const KeyPair& pair);

// Every certificate of a CA text that counts as one (see parseCACertificates), in order.
std::vector<Result<CertificateDates>> caTextDates(std::string_view pem);

// The warning about a certificate of the named tunnel that is not valid at `now`, none while it is:
// from its notBefore second to its notAfter second, both included, as the TLS library's verification
// counts them. The daemon's start and the check give this same text.
std::optional<Message> validityWarning(const CertificateDates& dates, const std::string& tunnel, std::int64_t now);

}  // namespace vextrolan

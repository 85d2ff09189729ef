// What an operator needs to know about a certificate's lifetime: whose it is and when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "x509/key_pair.h"

namespace vextrolan {

struct CertificateDates {
    std::string subject;      // RFC 2253 form, "CN=localhost,O=Example"
    std::int64_t not_after;   // seconds since the epoch, UTC
    std::string not_after_text;  // "2031-05-04 12:00:00 UTC"
};

// The dates of one certificate; an error when its notAfter field cannot be read.
Result<CertificateDates> certificateDates(X509* cert);

// Every certificate of the pair's chain, leaf first.
std::vector<Result<CertificateDates>> chainDates(const KeyPair& pair);

// Every certificate of a CA text that counts as one (see parseCACertificates), in order.
std::vector<Result<CertificateDates>> caTextDates(std::string_view pem);

}  // namespace vextrolan

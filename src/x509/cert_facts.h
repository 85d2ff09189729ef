// What the expiry metrics and the connection log show of a certificate: when it stops being valid
// and whom it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "common/error.h"

namespace vextrolan {

struct CertificateFacts {
    std::string subject;         // the common name, else the first DNS name; empty when it has neither
    std::int64_t not_after = 0;  // seconds since the epoch (UTC)
};

// The subject's common name as UTF-8; empty when it has none or when it does not convert.
std::string subjectCommonName(X509* cert);

// When the certificate stops being valid, in seconds since the epoch.
Result<std::int64_t> notAfterOf(const X509* cert);
// The common name, else the first DNS name; empty when it has neither.
std::string subjectOf(X509* cert);

// The facts of the first CERTIFICATE block of a PEM text (a served or client certificate file puts
// its own certificate first, its chain after it).
Result<CertificateFacts> leafCertificateFacts(std::string_view pem);

}  // namespace vextrolan

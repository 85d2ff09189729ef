// CA texts turned into certificates for trust decisions: only blocks of type CERTIFICATE without
// headers that parse completely count; other blocks (keys, CRLs, junk) are passed over.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "x509/openssl_ptr.h"

namespace vextrolan {

// The certificates of a CA text, in order.
std::vector<X509Ptr> parseCACertificates(std::string_view pem);

// Adds the certificates of a CA text to the store; returns how many were added (0: the text holds
// no certificate).
size_t addCACertificates(X509_STORE* store, std::string_view pem);

// An empty store for certificates taken from CA texts. Every certificate in it is a trust anchor,
// an intermediate included (X509_V_FLAG_PARTIAL_CHAIN), so a chain may end at any of them.
X509StorePtr newCAStore();

}  // namespace vextrolan

// Pinning of the peer's certificate to the certificates of a side's CA texts: an exact match of
// DER bytes, no signature, date or name examined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/model.h"
#include "tls/settings.h"

namespace vextrolan {

inline constexpr std::string_view kClientPinFailure = "Failed to verify client certificate";
inline constexpr std::string_view kServerPinFailure = "Failed to verify server certificate";

// The body of every PEM block of the CA texts, whatever its type or headers, in order.
std::vector<std::string> pinnedBodies(const std::vector<CertItem>& cas);

// Accepts when a counting certificate (the first presented, or another presented one that stands in
// a verified chain) equals one of the pinned bodies; otherwise the error text.
Status checkPinned(const std::vector<std::string>& presented,
                   const std::vector<std::vector<std::string>>& verified_chains, const std::vector<std::string>& pins,
                   std::string_view failure);

// The verification callback bound to the side's CA texts, decoded once here.
PeerVerifier pinningVerifier(const std::vector<CertItem>& cas, std::string_view failure);

}  // namespace vextrolan

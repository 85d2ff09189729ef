/*
 * Accepts a peer by comparing the DER bytes it presented with the bodies decoded from the CA
 * texts. pinningVerifier decodes the pins once and returns a callback that owns them, and each
 * later call goes straight to checkPinned.
 */
#include "tls/pinning.h"

#include <algorithm>

#include "x509/pem_blocks.h"

namespace vextrolan {

namespace {

bool inVerifiedChain(const std::string& der, const std::vector<std::vector<std::string>>& chains) {
    for (const auto& chain : chains) {
        if (std::find(chain.begin(), chain.end(), der) != chain.end()) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> pinnedBodies(const std::vector<CertItem>& cas) {
    std::vector<std::string> bodies;
    for (const CertItem& item : cas) {
        // Every block counts, whatever its type or headers; only the decoded body is compared.
        PemScanner scanner(item.CertPem);
        while (std::optional<PemBlock> block = scanner.next()) bodies.push_back(std::move(block->body));
    }
    return bodies;
}

// Say the peer presents A and B and only B is pinned: with a verified chain A, B, R it is
// accepted, but with no verified chains B is skipped and the result is the error. Pinning R alone
// fails as well, because R was not presented. An empty list on either side is refused.
Status checkPinned(const std::vector<std::string>& presented,
                   const std::vector<std::vector<std::string>>& verified_chains, const std::vector<std::string>& pins,
                   std::string_view failure) {
    for (std::size_t i = 0; i < presented.size(); ++i) {
        // Beyond its own certificate, the peer only vouches for what the library chained.
        if (i > 0 && !inVerifiedChain(presented[i], verified_chains)) continue;
        if (std::find(pins.begin(), pins.end(), presented[i]) != pins.end()) return std::nullopt;
    }
    return Error(std::string(failure), ErrorKind::kPinning);
}

PeerVerifier pinningVerifier(const std::vector<CertItem>& cas, std::string_view failure) {
    // Both captures are copies, so the callback may outlive the arguments.
    return
        [pins = pinnedBodies(cas), failure = std::string(failure)](
            const std::vector<std::string>& presented, const std::vector<std::vector<std::string>>& verified_chains) {
            return checkPinned(presented, verified_chains, pins, failure);
        };
}

}  // namespace vextrolan

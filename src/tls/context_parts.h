// The pieces the context assembly puts together, shared by the files of tls/ only: what each SSL
// carries for its callbacks, the negotiation settings, the certificate choice and the peer checks.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tls/context.h"
#include "tls/settings.h"

namespace vextrolan {

// What the callbacks of one SSL need; freed with the SSL.
struct PeerState {
    std::shared_ptr<const TLSContext> context;
    std::string failure;  // our own rejection text, when we rejected
    // The peer's certificate when the verification or the pinning refused it: the library keeps
    // only certificates that passed, and the connection log names the one that did not.
    X509Ptr refused_cert{};

    const TLSSettings& settings() const { return context->settings(); }
};

// The ex-data slot that holds an SSL's PeerState.
int peerStateIndex();
PeerState* peerState(const SSL* ssl);

// The system's trusted roots, parsed once and shared by every context.
X509_STORE* systemRoots();

// A store for certificates taken from CA texts, every one of them a trust anchor.
X509StorePtr storeFromPool(const CAPool& pool);

// True for an IPv4 or IPv6 address literal (no brackets).
bool isIpLiteral(const std::string& name);

// ---- negotiation.cc: versions, suites, groups and application protocols

// Whether the record's version range leaves no version to speak; the side decides the default
// minimum.
bool noVersions(const TLSSettings& s, TLSContext::Side side);

// Options and modes of both sides, the version range, the suites and the groups.
Status setNegotiation(SSL_CTX* ctx, const TLSSettings& s, TLSContext::Side side);

// Every name non-empty and short enough for the wire.
bool validProtocols(const std::vector<std::string>& protos);
// The listener picks from its list; the list must live as long as the context.
void setServerProtocols(SSL_CTX* ctx, const std::vector<std::string>& protos);
// The dial offers its list, which must be valid.
Status setClientProtocols(SSL_CTX* ctx, const std::vector<std::string>& protos);

// ---- certificate_choice.cc

// The listener's certificate callback: its argument is the context's std::vector<KeyPair>.
int chooseServerCertificate(SSL* s, void* arg);
// The dial's certificate callback, which runs only when the server asks for a certificate; its
// argument is the same as the listener's.
int chooseClientCertificate(SSL* s, void* arg);

// ---- thread_copies.cc

// The calling thread's library context, which its copies of the contexts are made in.
OSSL_LIB_CTX* threadLibrary();

// ---- ticket_keys.cc

// The listener's ticket key callback when its settings carry ticket keys: seals new tickets under
// the first key and opens those of any key (2, renew, for a key other than the first and for
// every TLS 1.3 resumption).
int sealOrOpenTicket(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher_ctx, EVP_MAC_CTX* mac,
                     int enc);

// ---- peer_checks.cc

// Replaces the library's chain verification on both sides: the policy, the verification and the
// pinning decided in one place inside the handshake.
int verifyPeer(X509_STORE_CTX* store_ctx, void* arg);

}  // namespace vextrolan

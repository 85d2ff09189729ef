// The TLS settings of one side of one tunnel, as plain data. Building a record does no I/O; the
// context code turns it into an SSL_CTX (and, for a dial, per-connection SSL settings).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "x509/key_pair.h"
#include "x509/openssl_ptr.h"

namespace vextrolan {

enum class ClientAuthPolicy {
    kNoClientCert,      // no certificate asked
    kRequest,           // asked; none required, one sent is not verified
    kRequireAny,        // must be sent; not verified
    kVerifyIfGiven,     // asked; verified when sent
    kRequireAndVerify,  // must be sent and must verify
};

// A set of trusted CA certificates.
using CAPool = std::vector<X509Ptr>;

// Receives the peer's certificates as DER, in the order sent, and the chain the library verified
// (empty when it verified none); returns no error to accept the peer.
using PeerVerifier = std::function<Status(const std::vector<std::string>& presented,
                                          const std::vector<std::vector<std::string>>& verified_chains)>;

// Session-ticket keys shared with other processes through a file: 80-byte records (a 16-byte
// name, a 32-byte HMAC secret, a 32-byte AES-256 key), the first issuing tickets and every one
// opening them. Wiped when freed.
struct TicketKeySet {
    explicit TicketKeySet(std::string r) : records(std::move(r)) {}
    ~TicketKeySet();
    TicketKeySet(const TicketKeySet&) = delete;
    TicketKeySet& operator=(const TicketKeySet&) = delete;
    std::string records;
};

struct TLSSettings {
    std::vector<KeyPair> certificates;  // in configuration order
    ClientAuthPolicy client_auth = ClientAuthPolicy::kNoClientCert;
    std::optional<CAPool> client_cas;  // unset: the system's trusted roots
    std::optional<CAPool> root_cas;    // unset: the system's trusted roots
    std::string server_name;
    bool skip_verify = false;
    PeerVerifier verify_peer;  // empty: no pinning

    // Wire numbers (0x0300 ssl3.0 .. 0x0304 tls1.3); 0 is the side's default.
    std::uint16_t min_version = 0;
    std::uint16_t max_version = 0;
    std::optional<std::vector<std::uint16_t>> cipher_suites;      // IANA numbers, TLS 1.0-1.2 only
    std::optional<std::vector<std::uint16_t>> curve_preferences;  // IANA group numbers
    std::optional<std::vector<std::string>> next_protos;          // ALPN names
    bool session_tickets_disabled = false;
    std::shared_ptr<const TicketKeySet> ticket_keys;  // null: the context's own random keys
    bool dynamic_record_sizing_disabled = false;
};

}  // namespace vextrolan

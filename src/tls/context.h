// TLS settings turned into OpenSSL objects, once per tunnel side: a listener's record becomes the
// SSL_CTX of its tunnel, and so does a dial's, whose per-dial parts (server name, verification,
// root pool) are put on each connection's SSL from the same record.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <vector>

#include "common/error.h"
#include "tls/handshake_report.h"
#include "tls/session_store.h"
#include "tls/settings.h"
#include "tls/thread_copies.h"
#include "x509/openssl_ptr.h"

namespace vextrolan {

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;

class TLSContext {
public:
    enum class Side { kListener, kDial };

    // Takes the side's whole record; it must live as long as the context, which keeps it. The
    // observer, when given, must outlive the context: a listener's is told of every handshake, a
    // dial's of the certificate each successful handshake brought.
    static Result<std::shared_ptr<const TLSContext>> create(Side side, TLSSettings settings,
                                                            const HandshakeObserver* observer = nullptr);

    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    Side side() const { return side_; }
    SSL_CTX* native() const { return ctx_.get(); }
    // The context for connections of the calling thread: its own copy, built on first use from the
    // same record in the thread's own library context, so that handshakes on different threads
    // share no lock and no reference count; the listener's copies share its ticket keys and its
    // session cache, so a session resumes on any thread. The shared context when no copy can be
    // made.
    SSL_CTX* nativeHere() const;
    const TLSSettings& settings() const { return settings_; }
    // A dial's own root pool (null: the system's roots), built once and shared by its connections.
    X509_STORE* rootStore() const { return roots_.get(); }
    const HandshakeObserver* observer() const { return observer_; }
    // A listener takes over another's ticket keys, so that tickets the other issued still open.
    // Only before the context serves: the threads' copies take the keys when they are made.
    Status shareTicketKeys(const TLSContext& from) const;

    // Threads with a copy of their own; the rest share the context.
    static constexpr std::size_t kThreadCopies = 256;

private:
    TLSContext(Side side, TLSSettings settings) : side_(side), settings_(std::move(settings)) {}
    // Settings, callbacks and stores on a new context; certs are the side's pairs as that context
    // uses them.
    Status assemble(SSL_CTX* ctx, const std::vector<KeyPair>& certs) const;
    ThreadCopyPtr buildCopy() const;

    Side side_;
    TLSSettings settings_;
    SslCtxPtr ctx_;
    X509StorePtr roots_;
    const HandshakeObserver* observer_ = nullptr;
    // By thread slot; each is only ever set by its own thread, and freed with the context.
    mutable std::array<ThreadCopyPtr, kThreadCopies> copies_{};
    // A listener's sessions by ID, shared by all its copies (null: no session cache).
    std::unique_ptr<SessionStore> sessions_;
};

// Whether the library takes the pair as one of the side's own certificates. At its security level
// it refuses short keys and weak signatures anywhere in the chain ("ee key too small", "ca md too
// weak"); such a pair is left out like one that does not decode, so that the others still serve.
Status usableCertificate(const KeyPair& pair, TLSContext::Side side);

// A server SSL for one accepted connection. The SSL keeps its context alive.
Result<SslPtr> newListenerSSL(const std::shared_ptr<const TLSContext>& context);

// A client SSL for one dial. Fails without touching the network when no handshake could succeed:
// an empty version range, an empty or over-long ALPN name, or no name to verify the server's
// certificate against. A server name's one final dot is neither sent nor verified.
Result<SslPtr> newDialSSL(const std::shared_ptr<const TLSContext>& context);

// Why a handshake failed: the pinning text, the verification result, or the library's reason.
// Empties the thread's error queue.
Error handshakeError(SSL* ssl, int ssl_error);
// The same failure as a reason for the counters; leaves the error queue as it is, so it must come
// before handshakeError.
HandshakeFailure handshakeFailureOf(SSL* ssl);

}  // namespace vextrolan

// TLS settings turned into OpenSSL objects. A listener's record becomes one SSL_CTX for the life of
// its tunnel; a dial's custom parts become one SSL_CTX per tunnel, and what its record holds per
// connection (server name, verification, client certificates, root pool, pinning) goes on the SSL.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "common/error.h"
#include "tls/settings.h"
#include "x509/openssl_ptr.h"

namespace vextrolan {

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;

// The system's trusted roots, parsed once and shared by every context.
X509_STORE* systemRoots();

class TLSContext {
public:
    enum class Side { kListener, kDial };

    // A listener takes the whole record. A dial takes only the record's custom parts (versions,
    // suites, curves, ALPN), which are the same for every connection of its tunnel.
    static Result<std::shared_ptr<const TLSContext>> create(Side side, TLSSettings settings);

    Side side() const { return side_; }
    SSL_CTX* native() const { return ctx_.get(); }
    const TLSSettings& settings() const { return settings_; }

private:
    TLSContext(Side side, TLSSettings settings) : side_(side), settings_(std::move(settings)) {}

    Side side_;
    TLSSettings settings_;
    SslCtxPtr ctx_;
};

// A server SSL for one accepted connection. The SSL keeps its context alive.
Result<SslPtr> newListenerSSL(const std::shared_ptr<const TLSContext>& context);

// A client SSL for one dial with that connection's own settings. Fails without touching the network
// when no handshake could succeed: an empty version range, an empty or over-long ALPN name, or no
// name to verify the server's certificate against.
Result<SslPtr> newDialSSL(const std::shared_ptr<const TLSContext>& context,
                          std::shared_ptr<const TLSSettings> connection);

// Why a handshake failed: the pinning text, the verification result, or the library's reason.
// Empties the thread's error queue.
Error handshakeError(SSL* ssl, int ssl_error);

// True for an IPv4 or IPv6 address literal (no brackets).
bool isIpLiteral(const std::string& name);

}  // namespace vextrolan

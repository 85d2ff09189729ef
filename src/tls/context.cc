// The contexts and SSLs put together from a side's record: the negotiation settings, the
// certificate callbacks, the verification mode and the trust stores.
#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "tls/context_parts.h"
#include "x509/ca_pool.h"

namespace vextrolan {

namespace {

// The first three refuse a dial in newDialSSL before any SSL exists; the last refuses a listener
// in setListener.
constexpr std::string_view kNoVersions = "tls: no supported versions satisfy MinVersion and MaxVersion";
constexpr std::string_view kBadNextProtos = "tls: invalid NextProtos value";
constexpr std::string_view kNoServerName = "tls: no server name to verify the certificate against";
constexpr std::string_view kNoCertificate = "tls: no certificate to serve";

// OpenSSL calls this when an SSL is freed, with null if no state was attached, which delete
// accepts. Deleting the state drops the SSL's share in its TLSContext.
void freePeerState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PeerState*>(ptr); }

// Configures the server side of a context. An empty certificate list is refused first, since
// front() below needs an element.
Status setListener(SSL_CTX* ctx, const TLSSettings& s, const std::vector<KeyPair>& certs) {
    if (certs.empty()) return Error(std::string(kNoCertificate));
    const KeyPair& first = certs.front();
    if (SSL_CTX_use_cert_and_key(ctx, first.leaf(), first.privateKey(), first.extraChain(), 1) != 1) {
        return openSslError("tls: loading the server certificate");
    }
    // The callback gets the vector's address, not a copy, so the vector must stay in place as long
    // as the context is in use.
    SSL_CTX_set_cert_cb(ctx, chooseServerCertificate, const_cast<std::vector<KeyPair>*>(&certs));

    const unsigned char sid_ctx[] = "vextrolan";
    // OpenSSL needs this ID to resume sessions on a server that asks for client certificates. The
    // terminating zero is left out, so 9 bytes count.
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
    if (s.session_tickets_disabled) {
        // Tickets of TLS 1.2 and 1.3 both, and no session-ID resumption either.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // SSL_OP_NO_TICKET alone still lets TLS 1.3 issue tickets that refer to the session cache;
        // a count of 0 stops those as well.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else if (s.ticket_keys && SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, sealOrOpenTicket) != 1) {
        return openSslError("tls: the ticket keys");
    }
    if (s.next_protos) setServerProtocols(ctx, *s.next_protos);

    // Without a pin, kRequest gives SSL_VERIFY_PEER alone, so a client that sends no certificate
    // gets through; with one, the same policy demands a certificate.
    int mode = SSL_VERIFY_NONE;
    bool pin = static_cast<bool>(s.verify_peer);
    switch (s.client_auth) {
        case ClientAuthPolicy::kNoClientCert: break;
        case ClientAuthPolicy::kRequest:
        case ClientAuthPolicy::kVerifyIfGiven:
            // No hook runs for an empty certificate message, so pinning has to refuse it here.
            mode = SSL_VERIFY_PEER | (pin ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
            break;
        case ClientAuthPolicy::kRequireAny:
        case ClientAuthPolicy::kRequireAndVerify: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // No certificate will be requested, so neither the verification callback nor a trust store is
    // needed.
    if (mode == SSL_VERIFY_NONE) return std::nullopt;

    // Replaces OpenSSL's own chain verification as a whole: verifyPeer's result decides.
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    if (s.client_cas) {
        X509StorePtr store = storeFromPool(*s.client_cas);
        if (!store) return openSslError("tls: client CA pool");
        // This call takes over the store's reference, hence release(); the set1 variant below adds
        // a reference of its own, so the shared system store survives this context.
        SSL_CTX_set_cert_store(ctx, store.release());
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const X509Ptr& cert : *s.client_cas) {
            // The list owns its names, so each is a duplicate and not a pointer into the pool's
            // certificate. The request sends these names to help the client choose its
            // certificate.
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
        }
        SSL_CTX_set_client_CA_list(ctx, names);
    } else {
        SSL_CTX_set1_cert_store(ctx, systemRoots());
    }
    return std::nullopt;
}

// Sets what all dials share. The verification mode, the host to match and the tunnel's own roots
// follow in newDialSSL, on the single SSL.
Status setDial(SSL_CTX* ctx, const TLSSettings& s, const std::vector<KeyPair>& certs) {
    SSL_CTX_set1_cert_store(ctx, systemRoots());
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    SSL_CTX_set_cert_cb(ctx, chooseClientCertificate, const_cast<std::vector<KeyPair>*>(&certs));
    // An invalid list fails every dial instead (see newDialSSL).
    if (s.next_protos && validProtocols(*s.next_protos)) return setClientProtocols(ctx, *s.next_protos);
    return std::nullopt;
}

}  // namespace

int peerStateIndex() {
    // The index is reserved once per process, at first use; a static local makes that safe when
    // several threads arrive together.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeerState);
    return index;
}

PeerState* peerState(const SSL* ssl) { return static_cast<PeerState*>(SSL_get_ex_data(ssl, peerStateIndex())); }

X509_STORE* systemRoots() {
    // One store for the process, loaded at first use and never freed, so contexts may refer to it
    // at any time.
    static X509_STORE* const store = [] {
        X509_STORE* st = X509_STORE_new();
        if (st) X509_STORE_set_default_paths(st);
        // A missing default file or directory is no failure here; its errors must not stay queued
        // and be taken for those of a later call.
        ERR_clear_error();
        return st;
    }();
    return store;
}

X509StorePtr storeFromPool(const CAPool& pool) {
    X509StorePtr store = newCAStore();
    if (!store) return store;
    // The store takes its own reference to a certificate, so it does not depend on the pool's
    // lifetime.
    for (const X509Ptr& cert : pool) X509_STORE_add_cert(store.get(), cert.get());
    return store;
}

bool isIpLiteral(const std::string& name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Status usableCertificate(const KeyPair& pair, TLSContext::Side side) {
    // A fresh context has the security level every context of the side gets; the trial runs on a
    // throwaway SSL so that the shared scratch context is only read.
    static SSL_CTX* const server = SSL_CTX_new(TLS_server_method());
    static SSL_CTX* const client = SSL_CTX_new(TLS_client_method());
    ErrorQueueGuard clear_queue;
    // If the static context could not be made, SSL_new gets null and returns null, which the next
    // line reports.
    SslPtr trial(SSL_new(side == TLSContext::Side::kListener ? server : client));
    if (!trial) return openSslError("tls: creating a connection");
    if (SSL_use_cert_and_key(trial.get(), pair.leaf(), pair.privateKey(), pair.extraChain(), 1) != 1) {
        return openSslError("tls");
    }
    return std::nullopt;
}

Result<std::shared_ptr<const TLSContext>> TLSContext::create(Side side, TLSSettings settings,
                                                             const HandshakeObserver* observer) {
    ErrorQueueGuard clear_queue;
    // The record moves to its final place before anything is built from it, because the
    // certificate callback keeps the address of its certificate list.
    std::shared_ptr<TLSContext> context(new TLSContext(side, std::move(settings)));
    context->observer_ = observer;
    if (side == Side::kListener && !context->settings_.session_tickets_disabled) {
        // Must come before assemble, which attaches the store to the context only if it exists.
        context->sessions_ = std::make_unique<SessionStore>();
    }
    context->ctx_.reset(SSL_CTX_new(side == Side::kListener ? TLS_server_method() : TLS_client_method()));
    if (!context->ctx_) return openSslError("tls: creating a context");
    const TLSSettings& s = context->settings_;
    if (Status err = context->assemble(context->ctx_.get(), s.certificates)) return *err;
    // Shared by every dial of the tunnel; the pool is only used when the server is verified.
    if (side == Side::kDial && s.root_cas && !s.skip_verify) {
        context->roots_ = storeFromPool(*s.root_cas);
        if (!context->roots_) return openSslError("tls: root CA pool");
    }
    return std::shared_ptr<const TLSContext>(std::move(context));
}

// Reads the record without changing it, so the same steps can fill more than one context. A Status
// that holds a value is a failure and ends the assembly.
Status TLSContext::assemble(SSL_CTX* ctx, const std::vector<KeyPair>& certs) const {
    if (Status err = setNegotiation(ctx, settings_, side_)) return err;
    if (side_ == Side::kDial) return setDial(ctx, settings_, certs);
    if (Status err = setListener(ctx, settings_, certs)) return err;
    if (sessions_) sessions_->attach(ctx);
    return std::nullopt;
}

Result<SslPtr> newListenerSSL(const std::shared_ptr<const TLSContext>& context) {
    ErrorQueueGuard clear_queue;
    SslPtr ssl(SSL_new(context->nativeHere()));
    if (!ssl) return openSslError("tls: creating a connection");
    // The SSL owns this state from here on, and freePeerState deletes it. Its shared pointer keeps
    // the certificate list and settings alive during the handshake.
    SSL_set_ex_data(ssl.get(), peerStateIndex(), new PeerState{context, {}});
    SSL_set_accept_state(ssl.get());
    return ssl;
}

Result<SslPtr> newDialSSL(const std::shared_ptr<const TLSContext>& context) {
    ErrorQueueGuard clear_queue;
    const TLSSettings& s = context->settings();
    if (noVersions(s, TLSContext::Side::kDial)) return Error(std::string(kNoVersions));
    // The counterpart of setDial, which leaves an invalid list off the context without an error.
    if (s.next_protos && !validProtocols(*s.next_protos)) return Error(std::string(kBadNextProtos));
    // A fully qualified name written with its final dot ("localhost.") names the same host, and
    // neither certificates nor the server name indication carry that dot. Only one is taken off.
    std::string name = s.server_name;
    // "localhost." becomes "localhost" and "a.." becomes "a."; a lone "." becomes empty and is
    // refused below when the server is verified.
    if (!name.empty() && name.back() == '.') name.pop_back();
    bool verify = !s.skip_verify;
    if (verify && name.empty()) return Error(std::string(kNoServerName));

    SslPtr ssl(SSL_new(context->nativeHere()));
    if (!ssl) return openSslError("tls: creating a connection");
    SSL* ssl_ptr = ssl.get();
    // Only a host name goes into the server name indication, never an address literal.
    bool ip = isIpLiteral(name);
    if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl_ptr, name.c_str()) != 1) {
        return openSslError("tls: server name");
    }
    if (verify) {
        SSL_set_verify(ssl_ptr, SSL_VERIFY_PEER, nullptr);
        if (ip) {
            // An address is matched against the certificate's IP address entries, not its DNS
            // names, so it takes this call instead of SSL_set1_host.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_ptr), name.c_str()) != 1) {
                return openSslError("tls: server address");
            }
        } else {
            // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com"
            // cannot. The subject's common name is not consulted, the same rule nameFits applies.
            SSL_set_hostflags(ssl_ptr, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (SSL_set1_host(ssl_ptr, name.c_str()) != 1) return openSslError("tls: server name");
        }
        // A null store leaves the system roots that setDial put on the context in force; otherwise
        // the tunnel's pool replaces them for this connection.
        if (X509_STORE* roots = context->rootStore(); roots && SSL_set1_verify_cert_store(ssl_ptr, roots) != 1) {
            return openSslError("tls: root CA pool");
        }
    } else {
        SSL_set_verify(ssl_ptr, SSL_VERIFY_NONE, nullptr);
    }
    // Attached after the last step that can fail; on the earlier returns, SslPtr frees the SSL
    // with no state on it.
    SSL_set_ex_data(ssl_ptr, peerStateIndex(), new PeerState{context, {}});
    SSL_set_connect_state(ssl_ptr);
    return ssl;
}

}  // namespace vextrolan

#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "x509/ca_pool.h"

namespace vextrolan {

namespace {

constexpr std::string_view kNoVersions = "tls: no supported versions satisfy MinVersion and MaxVersion";
constexpr std::string_view kBadNextProtos = "tls: invalid NextProtos value";
constexpr std::string_view kNoServerName = "tls: no server name to verify the certificate against";
constexpr std::string_view kNoCertificate = "tls: no certificate to serve";

// What the callbacks of one SSL need; freed with the SSL.
struct PeerState {
    std::shared_ptr<const TLSContext> context;
    std::shared_ptr<const TLSSettings> connection;  // a dial's own record; null on a listener
    std::string failure;                            // our own rejection text, when we rejected

    const TLSSettings& settings() const { return connection ? *connection : context->settings(); }
};

void freePeerState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<PeerState*>(ptr);
}

int peerStateIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeerState);
    return index;
}

PeerState* peerState(const SSL* ssl) {
    return static_cast<PeerState*>(SSL_get_ex_data(ssl, peerStateIndex()));
}

std::string toDer(X509* cert) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert, &buf);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    return der;
}

// ---- versions -------------------------------------------------------------------------------

struct VersionRange {
    int min;
    int max;
    bool empty;
};

// The library speaks TLS 1.0 to 1.3, so "ssl3.0" as a minimum allows them all and as a maximum
// allows none.
VersionRange versionRange(const TLSSettings& s, TLSContext::Side side) {
    int min = s.min_version == 0 ? (side == TLSContext::Side::kListener ? TLS1_VERSION : TLS1_2_VERSION)
                                 : std::max<int>(s.min_version, TLS1_VERSION);
    int max = s.max_version == 0 ? TLS1_3_VERSION : s.max_version;
    bool empty = s.max_version == 0x0300 || min > max;
    return {min, max, empty};
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

SecurityCallback defaultSecurityCallback() {
    static const SecurityCallback cb = [] {
        SslCtxPtr scratch(SSL_CTX_new(TLS_method()));
        return scratch ? SSL_CTX_get_security_callback(scratch.get()) : nullptr;
    }();
    return cb;
}

// TLS 1.0 and 1.1 can only sign the handshake with SHA-1 or MD5+SHA-1, which the default security
// level refuses. Allow exactly those signatures, and only once such a version is negotiated; every
// other check (key sizes, certificate signatures, TLS 1.2+ algorithms) stays at the default level.
int legacySignaturesAllowed(const SSL* s, const SSL_CTX* c, int op, int bits, int nid, void* other, void* ex) {
    SecurityCallback base = defaultSecurityCallback();
    if (base && base(s, c, op, bits, nid, other, ex)) return 1;
    return s && (op & SSL_SECOP_OTHER_TYPE) == SSL_SECOP_OTHER_SIGALG && (nid == NID_sha1 || nid == NID_md5_sha1) &&
           SSL_version(s) >= TLS1_VERSION && SSL_version(s) <= TLS1_1_VERSION;
}

// ---- cipher suites and groups ---------------------------------------------------------------

// IANA number to this library's suite name; suites it was built without (RC4, 3DES) are missing.
const std::map<std::uint16_t, std::string>& openSslSuiteNames() {
    static const std::map<std::uint16_t, std::string> names = [] {
        std::map<std::uint16_t, std::string> out;
        SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
        SslPtr ssl(ctx ? SSL_new(ctx.get()) : nullptr);
        if (!ssl) return out;
        for (unsigned id = 0; id <= 0xFFFF; ++id) {
            // Only the ranges the suite table uses are worth probing.
            if (id > 0x00FF && (id < 0xC000 || id > 0xCCFF)) continue;
            const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
            if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes)) {
                out.emplace(id, SSL_CIPHER_get_name(c));
            }
        }
        ERR_clear_error();
        return out;
    }();
    return names;
}

Status setCipherSuites(SSL_CTX* ctx, const std::vector<std::uint16_t>& suites) {
    std::string list;
    const auto& names = openSslSuiteNames();
    for (std::uint16_t id : suites) {
        auto found = names.find(id);
        if (found == names.end()) continue;  // not offered by this library: dropped
        if (!list.empty()) list += ':';
        list += found->second;
    }
    // A list that matches nothing still replaces the default one and leaves TLS 1.0-1.2 without any
    // suite (the call then reports "no cipher match"); TLS 1.3 keeps its own suites.
    if (list.empty()) list = "!ALL";
    SSL_CTX_set_cipher_list(ctx, list.c_str());
    ERR_clear_error();
    return std::nullopt;
}

int groupNid(std::uint16_t id) {
    switch (id) {
        case 23: return NID_X9_62_prime256v1;
        case 24: return NID_secp384r1;
        case 25: return NID_secp521r1;
        case 29: return NID_X25519;
        default: return NID_undef;
    }
}

// TLS 1.3 takes the first key share the client sent that the server supports, whatever the
// server's order. To make our order win, the connection's group list is cut down to the first of
// ours that the client supports; when the client sent no share for it, that costs one
// HelloRetryRequest.
int preferOurGroup(SSL* s, int*, void* arg) {
    const auto& ours = *static_cast<const std::vector<std::uint16_t>*>(arg);
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_groups, &data, &len) != 1 || len < 2) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    std::size_t list_len = (static_cast<std::size_t>(data[0]) << 8) | data[1];
    if (list_len + 2 > len) return SSL_CLIENT_HELLO_SUCCESS;
    for (std::uint16_t id : ours) {
        for (std::size_t i = 2; i + 1 < list_len + 2; i += 2) {
            if (((data[i] << 8) | data[i + 1]) == id) {
                int nid = groupNid(id);
                SSL_set1_groups(s, &nid, 1);
                return SSL_CLIENT_HELLO_SUCCESS;
            }
        }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// ---- ALPN -----------------------------------------------------------------------------------

bool wireListHas(const unsigned char* in, unsigned inlen, std::string_view name, const unsigned char** at) {
    for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        if (i + 1 + len > inlen) return false;
        if (len == name.size() && std::memcmp(in + i + 1, name.data(), len) == 0) {
            if (at) *at = in + i + 1;
            return true;
        }
        i += 1 + len;
    }
    return false;
}

// The first of our protocols that the client offers. A client offering only others is refused,
// except that a server speaking h2 takes an HTTP/1.1 client without a protocol.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
    const auto& ours = *static_cast<const std::vector<std::string>*>(arg);
    for (const std::string& name : ours) {
        const unsigned char* at = nullptr;
        if (!name.empty() && wireListHas(in, inlen, name, &at)) {
            *out = at;
            *outlen = static_cast<unsigned char>(name.size());
            return SSL_TLSEXT_ERR_OK;
        }
    }
    if (std::find(ours.begin(), ours.end(), "h2") != ours.end() && wireListHas(in, inlen, "http/1.1", nullptr)) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

bool validProtocols(const std::vector<std::string>& protos) {
    return std::all_of(protos.begin(), protos.end(), [](const std::string& p) { return !p.empty() && p.size() <= 255; });
}

std::string alpnWire(const std::vector<std::string>& protos) {
    std::string wire;
    for (const std::string& p : protos) {
        wire += static_cast<char>(p.size());
        wire += p;
    }
    return wire;
}

// ---- certificate choice ---------------------------------------------------------------------

bool nameFits(X509* leaf, const char* sni) {
    if (!sni || !*sni) return true;
    return X509_check_host(leaf, sni, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                           nullptr) == 1;
}

int ecScheme(EVP_PKEY* key) {
    char group[64] = {0};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return -1;
    std::string_view g(group, len);
    if (g == "prime256v1" || g == "P-256") return 0x0403;
    if (g == "secp384r1" || g == "P-384") return 0x0503;
    if (g == "secp521r1" || g == "P-521") return 0x0603;
    return -1;
}

// Whether the key can sign with one of the peer's signature schemes at the negotiated version.
bool schemesFit(SSL* s, EVP_PKEY* key) {
    int n = SSL_get_sigalgs(s, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (n <= 0) return true;  // no signature_algorithms extension: the version's defaults apply
    bool tls13 = SSL_version(s) >= TLS1_3_VERSION;
    int type = EVP_PKEY_get_base_id(key);
    int ec = type == EVP_PKEY_EC ? ecScheme(key) : -1;
    for (int i = 0; i < n; ++i) {
        unsigned char rsig = 0, rhash = 0;
        SSL_get_sigalgs(s, i, nullptr, nullptr, nullptr, &rsig, &rhash);
        int code = (rhash << 8) | rsig;
        switch (type) {
            case EVP_PKEY_RSA:
                if ((code >= 0x0804 && code <= 0x0806) || (!tls13 && rsig == 1)) return true;
                break;
            case EVP_PKEY_RSA_PSS:
                if (code >= 0x0809 && code <= 0x080b) return true;
                break;
            case EVP_PKEY_EC:
                if (tls13 ? code == ec : rsig == 3) return true;
                break;
            case EVP_PKEY_ED25519:
                if (code == 0x0807) return true;
                break;
            case EVP_PKEY_ED448:
                if (code == 0x0808) return true;
                break;
            default:
                return true;
        }
    }
    return false;
}

// Up to TLS 1.2 the key must also suit one of the suites the client offered.
bool suitesFit(SSL* s, EVP_PKEY* key) {
    if (SSL_version(s) >= TLS1_3_VERSION) return true;
    STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(s);
    if (!offered) return true;
    int type = EVP_PKEY_get_base_id(key);
    int want = (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) ? NID_auth_rsa : NID_auth_ecdsa;
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
        if (SSL_CIPHER_get_auth_nid(c) == want) return true;  // TLS 1.3 suites carry NID_auth_any
    }
    return false;
}

// The first certificate that fits the indicated server name and the client's algorithms, else the
// first of the list (already on the context).
int chooseServerCertificate(SSL* s, void* arg) {
    const auto* context = static_cast<const TLSContext*>(arg);
    const std::vector<KeyPair>& certs = context->settings().certificates;
    if (certs.size() < 2) return 1;
    const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    const KeyPair* pick = &certs.front();
    for (const KeyPair& c : certs) {
        if (nameFits(c.leaf(), sni) && schemesFit(s, c.privateKey()) && suitesFit(s, c.privateKey())) {
            pick = &c;
            break;
        }
    }
    return SSL_use_cert_and_key(s, pick->leaf(), pick->privateKey(), pick->extraChain(), 1) == 1 ? 1 : 0;
}

bool authorityFits(const KeyPair& pair, const STACK_OF(X509_NAME) * names) {
    if (!names || sk_X509_NAME_num(names) == 0) return true;
    for (X509* cert : pair.chain()) {
        const X509_NAME* issuer = X509_get_issuer_name(cert);
        for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
            if (X509_NAME_cmp(issuer, sk_X509_NAME_value(names, i)) == 0) return true;
        }
    }
    return false;
}

// Runs only when the server asked for a certificate: the first of the connection's list that the
// request accepts, or none.
int chooseClientCertificate(SSL* s, void*) {
    PeerState* state = peerState(s);
    if (!state || !state->connection) return 1;
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(s);
    for (const KeyPair& c : state->connection->certificates) {
        if (authorityFits(c, names) && schemesFit(s, c.privateKey())) {
            return SSL_use_cert_and_key(s, c.leaf(), c.privateKey(), c.extraChain(), 1) == 1 ? 1 : 0;
        }
    }
    return 1;
}

// ---- verification and pinning ---------------------------------------------------------------

bool verifiesChain(const PeerState& state) {
    if (state.connection) return !state.connection->skip_verify;
    ClientAuthPolicy p = state.context->settings().client_auth;
    return p == ClientAuthPolicy::kVerifyIfGiven || p == ClientAuthPolicy::kRequireAndVerify;
}

// Replaces the library's chain verification, so the policy, the verification and the pinning are
// decided in one place inside the handshake.
int verifyPeer(X509_STORE_CTX* store_ctx, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    PeerState* state = ssl ? peerState(ssl) : nullptr;
    if (!state) return 0;
    std::vector<std::vector<std::string>> chains;
    if (verifiesChain(*state)) {
        if (X509_verify_cert(store_ctx) <= 0) return 0;
        std::vector<std::string> chain;
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store_ctx);
        for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(toDer(sk_X509_value(verified, i)));
        chains.push_back(std::move(chain));
    }
    const PeerVerifier& verifier = state->settings().verify_peer;
    if (!verifier) return 1;
    // As sent, the peer's own certificate first, on both sides.
    std::vector<std::string> presented;
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    for (int i = 0; i < sk_X509_num(sent); ++i) presented.push_back(toDer(sk_X509_value(sent, i)));
    if (Status err = verifier(presented, chains)) {
        state->failure = err->text;
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);  // sent as bad_certificate
        return 0;
    }
    return 1;
}

X509StorePtr storeFromPool(const CAPool& pool) {
    X509StorePtr store = newCAStore();
    if (!store) return store;
    for (const X509Ptr& cert : pool) X509_STORE_add_cert(store.get(), cert.get());
    return store;
}

Status setCommon(SSL_CTX* ctx, const TLSSettings& s, TLSContext::Side side) {
    // No renegotiation: nothing here needs it and it only gives a peer a lever. Exactly the
    // configured chain is sent. Buffers are released while a connection is idle.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Reading ahead takes whole records (and often several) per read(2) instead of a header and a
    // body; the buffer is still released whenever nothing is pending.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    VersionRange range = versionRange(s, side);
    if (range.empty) {
        // Every handshake then fails with protocol_version.
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    } else {
        SSL_CTX_set_min_proto_version(ctx, range.min);
        SSL_CTX_set_max_proto_version(ctx, range.max);
        if (range.min <= TLS1_1_VERSION) SSL_CTX_set_security_callback(ctx, legacySignaturesAllowed);
    }
    if (s.cipher_suites) setCipherSuites(ctx, *s.cipher_suites);
    if (s.curve_preferences) {
        std::vector<int> nids;
        for (std::uint16_t id : *s.curve_preferences) nids.push_back(groupNid(id));
        if (SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())) != 1) {
            return openSslError("tls: setting curve preferences");
        }
        // Our order, not the client's, picks the group (and, harmlessly, the suite).
        if (side == TLSContext::Side::kListener) {
            SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
            SSL_CTX_set_client_hello_cb(ctx, preferOurGroup,
                                        const_cast<std::vector<std::uint16_t>*>(&*s.curve_preferences));
        }
    }
    return std::nullopt;
}

Status setListener(SSL_CTX* ctx, const TLSContext* context) {
    const TLSSettings& s = context->settings();
    if (s.certificates.empty()) return Error(std::string(kNoCertificate));
    const KeyPair& first = s.certificates.front();
    if (SSL_CTX_use_cert_and_key(ctx, first.leaf(), first.privateKey(), first.extraChain(), 1) != 1) {
        return openSslError("tls: loading the server certificate");
    }
    SSL_CTX_set_cert_cb(ctx, chooseServerCertificate, const_cast<TLSContext*>(context));

    const unsigned char sid_ctx[] = "vextrolan";
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
    if (s.session_tickets_disabled) {
        // Tickets of TLS 1.2 and 1.3 both, and no session-ID resumption either.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    if (s.next_protos) {
        SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, const_cast<std::vector<std::string>*>(&*s.next_protos));
    }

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
    if (mode == SSL_VERIFY_NONE) return std::nullopt;

    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    if (s.client_cas) {
        X509StorePtr store = storeFromPool(*s.client_cas);
        if (!store) return openSslError("tls: client CA pool");
        SSL_CTX_set_cert_store(ctx, store.release());
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const X509Ptr& cert : *s.client_cas) {
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
        }
        SSL_CTX_set_client_CA_list(ctx, names);
    } else {
        SSL_CTX_set1_cert_store(ctx, systemRoots());
    }
    return std::nullopt;
}

Status setDial(SSL_CTX* ctx, const TLSSettings& s) {
    SSL_CTX_set1_cert_store(ctx, systemRoots());
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    SSL_CTX_set_cert_cb(ctx, chooseClientCertificate, nullptr);
    // An invalid list fails every dial instead (see newDialSSL).
    if (s.next_protos && validProtocols(*s.next_protos)) {
        std::string wire = alpnWire(*s.next_protos);
        if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0) {
            return openSslError("tls: setting application protocols");
        }
    }
    return std::nullopt;
}

}  // namespace

X509_STORE* systemRoots() {
    static X509_STORE* const store = [] {
        X509_STORE* st = X509_STORE_new();
        if (st) X509_STORE_set_default_paths(st);
        ERR_clear_error();
        return st;
    }();
    return store;
}

bool isIpLiteral(const std::string& name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Result<std::shared_ptr<const TLSContext>> TLSContext::create(Side side, TLSSettings settings) {
    ErrorQueueGuard clear_queue;
    std::shared_ptr<TLSContext> context(new TLSContext(side, std::move(settings)));
    context->ctx_.reset(SSL_CTX_new(side == Side::kListener ? TLS_server_method() : TLS_client_method()));
    if (!context->ctx_) return openSslError("tls: creating a context");
    SSL_CTX* ctx = context->ctx_.get();
    if (Status err = setCommon(ctx, context->settings_, side)) return *err;
    if (Status err = side == Side::kListener ? setListener(ctx, context.get()) : setDial(ctx, context->settings_)) {
        return *err;
    }
    return std::shared_ptr<const TLSContext>(std::move(context));
}

Result<SslPtr> newListenerSSL(const std::shared_ptr<const TLSContext>& context) {
    ErrorQueueGuard clear_queue;
    SslPtr ssl(SSL_new(context->native()));
    if (!ssl) return openSslError("tls: creating a connection");
    SSL_set_ex_data(ssl.get(), peerStateIndex(), new PeerState{context, nullptr, {}});
    SSL_set_accept_state(ssl.get());
    return ssl;
}

Result<SslPtr> newDialSSL(const std::shared_ptr<const TLSContext>& context,
                          std::shared_ptr<const TLSSettings> connection) {
    ErrorQueueGuard clear_queue;
    const TLSSettings& custom = context->settings();
    if (versionRange(custom, TLSContext::Side::kDial).empty) return Error(std::string(kNoVersions));
    if (custom.next_protos && !validProtocols(*custom.next_protos)) return Error(std::string(kBadNextProtos));
    const std::string& name = connection->server_name;
    bool verify = !connection->skip_verify;
    if (verify && name.empty()) return Error(std::string(kNoServerName));

    SslPtr ssl(SSL_new(context->native()));
    if (!ssl) return openSslError("tls: creating a connection");
    SSL* s = ssl.get();
    // Only a host name goes into the server name indication, never an address literal.
    bool ip = isIpLiteral(name);
    if (!name.empty() && !ip && SSL_set_tlsext_host_name(s, name.c_str()) != 1) {
        return openSslError("tls: server name");
    }
    if (verify) {
        SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
        if (ip) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) != 1) {
                return openSslError("tls: server address");
            }
        } else {
            SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (SSL_set1_host(s, name.c_str()) != 1) return openSslError("tls: server name");
        }
        if (connection->root_cas) {
            X509StorePtr store = storeFromPool(*connection->root_cas);
            if (!store || SSL_set1_verify_cert_store(s, store.get()) != 1) return openSslError("tls: root CA pool");
        }
    } else {
        SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    SSL_set_ex_data(s, peerStateIndex(), new PeerState{context, std::move(connection), {}});
    SSL_set_connect_state(s);
    return ssl;
}

Error handshakeError(SSL* ssl, int ssl_error) {
    ErrorQueueGuard clear_queue;
    if (PeerState* state = peerState(ssl); state && !state->failure.empty()) return Error(state->failure);
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(result));
    }
    if (unsigned long e = ERR_peek_error()) {
        const char* reason = ERR_reason_error_string(e);
        return Error(std::string("tls: ") + (reason ? reason : "handshake failure"));
    }
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return systemError("tls: handshake");
    return Error("tls: handshake failure: connection closed by the peer");
}

}  // namespace vextrolan

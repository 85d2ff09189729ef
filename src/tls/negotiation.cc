// What the two ends negotiate from a side's custom parts: the version range, the TLS 1.0-1.2
// suites, the key-exchange groups and the application protocols.
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tls/context_parts.h"

namespace vextrolan {

namespace {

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

// The listener's TLS 1.0-1.2 suites when its custom string names none, in preference order.
constexpr const char* kListenerSuites = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!AESCCM:!aNULL:!eNULL:!PSK";

void setCipherSuites(SSL_CTX* ctx, const std::vector<std::uint16_t>& suites) {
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
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void* arg) {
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

std::string alpnWire(const std::vector<std::string>& protos) {
    std::string wire;
    for (const std::string& p : protos) {
        wire += static_cast<char>(p.size());
        wire += p;
    }
    return wire;
}

}  // namespace

bool noVersions(const TLSSettings& s, TLSContext::Side side) { return versionRange(s, side).empty; }

Status setNegotiation(SSL_CTX* ctx, const TLSSettings& s, TLSContext::Side side) {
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
    if (side == TLSContext::Side::kListener) {
        // A client's list often leads with what suits the client, not the connection; the server's
        // order picks the suite.
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        // Without a suite list of its own, a listener offers forward-secret suites only: AEAD first,
        // then the CBC suites that TLS 1.0 and 1.1 clients need. Static RSA key exchange is left out.
        if (!s.cipher_suites) SSL_CTX_set_cipher_list(ctx, kListenerSuites);
    }
    if (s.cipher_suites) setCipherSuites(ctx, *s.cipher_suites);
    if (s.curve_preferences) {
        // A group named twice is a valid string, but the library refuses a list with repeats: the
        // first mention keeps its place.
        std::vector<int> nids;
        for (std::uint16_t id : *s.curve_preferences) {
            int nid = groupNid(id);
            if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
        }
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

bool validProtocols(const std::vector<std::string>& protos) {
    return std::all_of(protos.begin(), protos.end(),
                       [](const std::string& p) { return !p.empty() && p.size() <= 255; });
}

void setServerProtocols(SSL_CTX* ctx, const std::vector<std::string>& protos) {
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, const_cast<std::vector<std::string>*>(&protos));
}

Status setClientProtocols(SSL_CTX* ctx, const std::vector<std::string>& protos) {
    std::string wire = alpnWire(protos);
    // Inverted: 0 is success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
        return openSslError("tls: setting application protocols");
    }
    return std::nullopt;
}

}  // namespace vextrolan

// Which of a side's certificates goes out: the listener's by the indicated server name and the
// client's algorithms, the dial's by the authorities and algorithms the server's request names.
#include <openssl/x509v3.h>

#include <string_view>

#include "tls/context_parts.h"

namespace vextrolan {

namespace {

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
            default: return true;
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

}  // namespace

// The first certificate that fits the indicated server name and the client's algorithms, else the
// first of the list (already on the context).
int chooseServerCertificate(SSL* s, void* arg) {
    const std::vector<KeyPair>& certs = *static_cast<const std::vector<KeyPair>*>(arg);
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

// The first of the tunnel's client certificates that the request accepts, or none.
int chooseClientCertificate(SSL* s, void* arg) {
    const std::vector<KeyPair>& certs = *static_cast<const std::vector<KeyPair>*>(arg);
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(s);
    for (const KeyPair& c : certs) {
        if (authorityFits(c, names) && schemesFit(s, c.privateKey())) {
            return SSL_use_cert_and_key(s, c.leaf(), c.privateKey(), c.extraChain(), 1) == 1 ? 1 : 0;
        }
    }
    return 1;
}

}  // namespace vextrolan

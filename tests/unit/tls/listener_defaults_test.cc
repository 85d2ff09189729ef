/*
 * Pins down which pre-TLS 1.3 suites a context enables and whose order wins. A listener left to
 * its defaults offers only ECDHE suites, AEAD ones first, and enforces its own order. A custom
 * list replaces that selection, while a dial context keeps what OpenSSL provides. Each test builds
 * its context from a custom string and reads the suites and options back.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tls/context.h"
#include "tls/custom.h"

namespace vextrolan {
namespace {

// No subject is set, so subject and issuer are both the empty name, which is enough for a
// certificate that is loaded but never verified here.
KeyPair selfSignedRsa() {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return KeyPair(std::move(cert), X509StackPtr(sk_X509_new_null()), std::move(key));
}

std::shared_ptr<const TLSContext> context(TLSContext::Side side, const char* custom) {
    TLSSettings s;
    EXPECT_FALSE(applyCustom(custom, s).has_value());
    // Only a listener needs a certificate to be created.
    if (side == TLSContext::Side::kListener) s.certificates.push_back(selfSignedRsa());
    auto ctx = TLSContext::create(side, std::move(s));
    EXPECT_TRUE(ctx.ok()) << ctx.error().text;
    return *ctx;
}

// The TLS 1.0-1.2 suites a context offers, in its order.
std::vector<const SSL_CIPHER*> legacySuites(SSL_CTX* ctx) {
    std::vector<const SSL_CIPHER*> out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        // Skips TLS 1.3 suites, whose authentication method is not fixed by the suite.
        if (SSL_CIPHER_get_auth_nid(c) != NID_auth_any) out.push_back(c);
    }
    return out;
}

TEST(ListenerDefaults, ForwardSecretSuitesOnlyAeadFirstServerOrder) {
    auto ctx = context(TLSContext::Side::kListener, "");
    EXPECT_NE(SSL_CTX_get_options(ctx->native()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    std::vector<const SSL_CIPHER*> suites = legacySuites(ctx->native());
    // With an empty list the loop below would pass without checking anything, and front() would be
    // undefined.
    ASSERT_FALSE(suites.empty());
    bool past_aead = false;
    for (const SSL_CIPHER* c : suites) {
        EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
        // The flag stays set from the first CBC suite on, so an order of GCM, CBC, GCM would fail
        // at the third entry.
        if (!SSL_CIPHER_is_aead(c)) past_aead = true;
        EXPECT_FALSE(past_aead && SSL_CIPHER_is_aead(c)) << SSL_CIPHER_get_name(c) << " after a CBC suite";
    }
    EXPECT_STREQ(SSL_CIPHER_get_name(suites.front()), "ECDHE-ECDSA-AES256-GCM-SHA384");
    // TLS 1.0 and 1.1 clients still find a suite.
    EXPECT_TRUE(std::any_of(suites.begin(), suites.end(), [](const SSL_CIPHER* c) {
        // Converting to std::string compares the text; two char pointers would be compared by
        // address.
        return SSL_CIPHER_get_name(c) == std::string("ECDHE-RSA-AES128-SHA");
    }));
}

// The names are compared unsorted, so the written order must survive too, even with the static RSA
// suite ahead of the forward-secret one.
TEST(ListenerDefaults, ACustomListEnablesExactlyWhatItNamesStaticRsaIncluded) {
    auto ctx =
        context(TLSContext::Side::kListener, "cipherSuites: rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_128_gcm_sha256");
    std::vector<std::string> names;
    for (const SSL_CIPHER* c : legacySuites(ctx->native())) names.push_back(SSL_CIPHER_get_name(c));
    EXPECT_EQ(names, (std::vector<std::string>{"AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"}));
    EXPECT_NE(SSL_CTX_get_options(ctx->native()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
}

// Finding a static RSA key exchange shows that the listener's ECDHE-only selection does not reach
// dial contexts.
TEST(ListenerDefaults, DialsKeepTheLibraryDefaults) {
    auto ctx = context(TLSContext::Side::kDial, "");
    EXPECT_EQ(SSL_CTX_get_options(ctx->native()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    std::vector<const SSL_CIPHER*> suites = legacySuites(ctx->native());
    EXPECT_TRUE(std::any_of(suites.begin(), suites.end(),
                            [](const SSL_CIPHER* c) { return SSL_CIPHER_get_kx_nid(c) == NID_kx_rsa; }));
}

}  // namespace
}  // namespace vextrolan

#include "tls/context.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tls/context_parts.h"
#include "tls/custom.h"

namespace vextrolan {
namespace {

KeyPair selfSigned() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("unit"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return KeyPair(std::move(cert), X509StackPtr(sk_X509_new_null()), std::move(key));
}

// The TLS 1.0-1.2 suites a context would offer.
std::vector<std::string> legacySuites(SSL_CTX* ctx) {
    std::vector<std::string> out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        if (SSL_CIPHER_get_auth_nid(c) != NID_auth_any) out.push_back(SSL_CIPHER_get_name(c));
    }
    return out;
}

TLSSettings withCustom(const char* custom) {
    TLSSettings s;
    EXPECT_FALSE(applyCustom(custom, s).has_value());
    return s;
}

TEST(ListenerContext, NeedsACertificate) {
    Result<std::shared_ptr<const TLSContext>> ctx = TLSContext::create(TLSContext::Side::kListener, TLSSettings{});
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text, "tls: no certificate to serve");
}

struct SuiteCase {
    const char* name;
    const char* custom;
    std::vector<std::string> expected;
};

class ListenerSuites : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(ListenerSuites, EnablesExactlyTheAvailableOnes) {
    TLSSettings s = withCustom(GetParam().custom);
    s.certificates.push_back(selfSigned());
    auto ctx = TLSContext::create(TLSContext::Side::kListener, std::move(s));
    ASSERT_TRUE(ctx.ok()) << ctx.error().text;
    std::vector<std::string> got = legacySuites((*ctx)->native());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListenerSuites,
    ::testing::Values(
        SuiteCase{"OnlyUnavailableLeavesNone", "cipherSuites: rsa-rc4_128_sha, rsa-3des_ede_cbc_sha, ecdhe_rsa-rc4_128_sha",
                  {}},
        SuiteCase{"UnavailableDroppedFromMix", "cipherSuites: ecdhe_ecdsa-rc4_128_sha, ecdhe_ecdsa-aes_128_gcm_sha256, rsa-aes_256_cbc_sha",
                  {"AES256-SHA", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
        SuiteCase{"ChachaNames", "cipherSuites: ecdhe_rsa-chacha20_poly1305_sha256",
                  {"ECDHE-RSA-CHACHA20-POLY1305"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DialCase {
    const char* name;
    const char* custom;
    std::string server_name;
    bool skip;
    const char* error;  // nullptr: an SSL is made
};

class DialSSL : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialSSL, RefusesWhatCannotSucceed) {
    const DialCase& c = GetParam();
    TLSSettings s = withCustom(c.custom);
    s.server_name = c.server_name;
    s.skip_verify = c.skip;
    auto ctx = TLSContext::create(TLSContext::Side::kDial, std::move(s));
    ASSERT_TRUE(ctx.ok());
    Result<SslPtr> ssl = newDialSSL(*ctx);
    if (c.error) {
        ASSERT_FALSE(ssl.ok());
        EXPECT_EQ(ssl.error().text, c.error);
    } else {
        ASSERT_TRUE(ssl.ok()) << ssl.error().text;
        EXPECT_EQ(SSL_get_min_proto_version(ssl->get()), TLS1_2_VERSION);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialSSL,
    ::testing::Values(
        DialCase{"Plain", "", "localhost", false, nullptr},
        DialCase{"AddressLiteral", "", "::1", false, nullptr},
        DialCase{"NoNameWithVerification", "", "", false, "tls: no server name to verify the certificate against"},
        DialCase{"NoNameSkipping", "", "", true, nullptr},
        DialCase{"MaxBelowDefaultMin", "maxVersion: tls1.1", "localhost", false,
                 "tls: no supported versions satisfy MinVersion and MaxVersion"},
        DialCase{"MaxSsl3", "maxVersion: ssl3.0", "localhost", true,
                 "tls: no supported versions satisfy MinVersion and MaxVersion"},
        DialCase{"EmptyProtocolName", "nextProtos: h2,", "localhost", false, "tls: invalid NextProtos value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsIpLiteral, TellsAddressesFromNames) {
    EXPECT_TRUE(isIpLiteral("127.0.0.1"));
    EXPECT_TRUE(isIpLiteral("::1"));
    EXPECT_FALSE(isIpLiteral("[::1]"));
    EXPECT_FALSE(isIpLiteral("localhost"));
    EXPECT_FALSE(isIpLiteral(""));
}

}  // namespace
}  // namespace vextrolan

#include "tls/context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "tls/context_parts.h"
#include "tls/custom.h"

namespace vextrolan {
namespace {

// Builds a throwaway ECDSA certificate that is valid for one hour from now. The chain stack is
// empty because a self-signed leaf has no intermediates.
KeyPair selfSigned() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("unit"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    // Signing has to come last: the signature covers every field set above, and changing one
    // afterwards would invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return KeyPair(std::move(cert), X509StackPtr(sk_X509_new_null()), std::move(key));
}

// The TLS 1.0-1.2 suites a context would offer.
std::vector<std::string> legacySuites(SSL_CTX* ctx) {
    std::vector<std::string> out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        // TLS 1.3 suites leave the authentication method open, so OpenSSL reports NID_auth_any for
        // them. They are configured apart from the older suites and would otherwise turn up in the
        // results.
        if (SSL_CIPHER_get_auth_nid(c) != NID_auth_any) out.push_back(SSL_CIPHER_get_name(c));
    }
    return out;
}

TLSSettings withCustom(const char* custom) {
    TLSSettings s;
    // ASSERT_ macros work only in functions returning void, so a rejected string is recorded as a
    // failure here and the caller still receives the record.
    EXPECT_FALSE(applyCustom(custom, s).has_value());
    return s;
}

TEST(ListenerContext, NeedsACertificate) {
    // The refusal comes when the context is created, not at the first handshake.
    Result<std::shared_ptr<const TLSContext>> ctx = TLSContext::create(TLSContext::Side::kListener, TLSSettings{});
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text, "tls: no certificate to serve");
}

struct SuiteCase {
    const char* name;
    const char* custom;
    // OpenSSL names in ascending byte order, because the test sorts only the list it reads back.
    std::vector<std::string> expected;
};

class ListenerSuites : public ::testing::TestWithParam<SuiteCase> {};

// Suites the library side cannot offer are dropped silently. Of the three in the mixed case the
// RC4 one disappears and two remain; when all three are unavailable, create still succeeds and the
// list is empty.
TEST_P(ListenerSuites, EnablesExactlyTheAvailableOnes) {
    TLSSettings s = withCustom(GetParam().custom);
    // The key is ECDSA, yet RSA suites are expected too: the context's list shows what is enabled,
    // whatever certificate is loaded.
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
        SuiteCase{"OnlyUnavailableLeavesNone",
                  "cipherSuites: rsa-rc4_128_sha, rsa-3des_ede_cbc_sha, ecdhe_rsa-rc4_128_sha",
                  {}},
        SuiteCase{"UnavailableDroppedFromMix",
                  "cipherSuites: ecdhe_ecdsa-rc4_128_sha, ecdhe_ecdsa-aes_128_gcm_sha256, rsa-aes_256_cbc_sha",
                  {"AES256-SHA", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
        SuiteCase{"ChachaNames", "cipherSuites: ecdhe_rsa-chacha20_poly1305_sha256", {"ECDHE-RSA-CHACHA20-POLY1305"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DialCase {
    const char* name;
    const char* custom;
    std::string server_name;
    bool skip;
    const char* error;  // nullptr: an SSL is made
};

class DialSSL : public ::testing::TestWithParam<DialCase> {};

// Creating the context succeeds in every case, and a bad name, version range or protocol list is
// reported only when an SSL is requested from it.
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
        // No accepted case sets minVersion, so this pins the default minimum. It is also why a
        // maximum of TLS 1.1 leaves an empty range.
        EXPECT_EQ(SSL_get_min_proto_version(ssl->get()), TLS1_2_VERSION);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DialSSL,
                         ::testing::Values(DialCase{"Plain", "", "localhost", false, nullptr},
                                           DialCase{"AddressLiteral", "", "::1", false, nullptr},
                                           DialCase{"NoNameWithVerification", "", "", false,
                                                    "tls: no server name to verify the certificate against"},
                                           DialCase{"NoNameSkipping", "", "", true, nullptr},
                                           DialCase{"MaxBelowDefaultMin", "maxVersion: tls1.1", "localhost", false,
                                                    "tls: no supported versions satisfy MinVersion and MaxVersion"},
                                           DialCase{"MaxSsl3", "maxVersion: ssl3.0", "localhost", true,
                                                    "tls: no supported versions satisfy MinVersion and MaxVersion"},
                                           DialCase{"EmptyProtocolName", "nextProtos: h2,", "localhost", false,
                                                    "tls: invalid NextProtos value"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::string server_name;
    bool skip;
    const char* sni;      // nullptr: none sent
    const char* checked;  // the host or address verified; nullptr: none
    const char* error;    // nullptr: an SSL is made
};

class DialName : public ::testing::TestWithParam<NameCase> {};

// One final dot is removed before anything else is decided. "127.0.0.1." therefore becomes an
// address, which is verified but not sent as SNI, and "." becomes an empty name, which is an error
// only while verification is on.
TEST_P(DialName, SentAndVerifiedWithoutTheFinalDot) {
    const NameCase& c = GetParam();
    TLSSettings s;
    s.server_name = c.server_name;
    s.skip_verify = c.skip;
    auto ctx = TLSContext::create(TLSContext::Side::kDial, std::move(s));
    ASSERT_TRUE(ctx.ok());
    Result<SslPtr> ssl = newDialSSL(*ctx);
    if (c.error) {
        ASSERT_FALSE(ssl.ok());
        EXPECT_EQ(ssl.error().text, c.error);
        // There is no SSL to inspect after an error, so the reads below must not run.
        return;
    }
    ASSERT_TRUE(ssl.ok()) << ssl.error().text;
    const char* sni = SSL_get_servername(ssl->get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sni ? std::string(sni) : "(none)", c.sni ? c.sni : "(none)");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl->get());
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    // Unlike the host, which still belongs to the SSL's parameters, this string is allocated for
    // the caller. It may be null, and must be copied into checked before it is freed.
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    std::string checked = host ? host : ip ? ip : "(none)";
    OPENSSL_free(ip);
    EXPECT_EQ(checked, c.checked ? c.checked : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Names, DialName,
    ::testing::Values(NameCase{"Plain", "localhost", false, "localhost", "localhost", nullptr},
                      NameCase{"FinalDot", "localhost.", false, "localhost", "localhost", nullptr},
                      NameCase{"FinalDotSkipping", "a.test.", true, "a.test", nullptr, nullptr},
                      NameCase{"OnlyOneDotTakenOff", "localhost..", false, "localhost.", "localhost.", nullptr},
                      NameCase{"AddressWithDot", "127.0.0.1.", false, nullptr, "127.0.0.1", nullptr},
                      NameCase{"DotAloneNamesNoHost", ".", false, nullptr, nullptr,
                               "tls: no server name to verify the certificate against"},
                      NameCase{"DotAloneSkipping", ".", true, nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The supported_groups of the first ClientHello a dial context sends, as IANA numbers.
std::vector<int> offeredGroups(SSL_CTX* dial) {
    std::vector<int> seen;
    SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
    // A lambda passed as a C callback cannot capture, so the result vector travels through the arg
    // pointer.
    SSL_CTX_set_client_hello_cb(
        server.get(),
        [](SSL* s, int*, void* arg) {
            const unsigned char* data = nullptr;
            std::size_t len = 0;
            if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_groups, &data, &len) == 1) {
                // The extension body opens with a two-byte list length, hence the start at 2. Each
                // group is a big-endian pair: 00 04 00 1D 00 17 gives 29, then 23.
                for (std::size_t i = 2; i + 1 < len; i += 2) {
                    static_cast<std::vector<int>*>(arg)->push_back((data[i] << 8) | data[i + 1]);
                }
            }
            return 0;  // stop here: only the hello is wanted
        },
        &seen);
    SslPtr client(SSL_new(dial));
    SslPtr srv(SSL_new(server.get()));
    BIO* to_server = nullptr;
    BIO* to_client = nullptr;
    // The BIOs are cross-connected, so what one side writes the other reads. Size 0 selects
    // OpenSSL's default buffer.
    BIO_new_bio_pair(&to_server, 0, &to_client, 0);
    // The SSL takes ownership of the BIO, here used for both reading and writing, so nothing frees
    // it separately.
    SSL_set_bio(client.get(), to_server, to_server);
    SSL_set_bio(srv.get(), to_client, to_client);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(srv.get());
    // The client must go first: it leaves its hello in the buffer and stops to wait for a reply.
    // Run the other way round, the server would find nothing to read and seen would stay empty.
    SSL_do_handshake(client.get());
    SSL_do_handshake(srv.get());
    // Neither handshake completes, and leftover entries in the thread's error queue could confuse
    // later OpenSSL calls.
    ERR_clear_error();
    return seen;
}

// Curve names ignore case, so this string lists one group twice.
TEST(ListenerContext, TakesARepeatedGroup) {
    TLSSettings s = withCustom("curvePreferences: p256, P256");
    s.certificates.push_back(selfSigned());
    auto ctx = TLSContext::create(TLSContext::Side::kListener, std::move(s));
    EXPECT_TRUE(ctx.ok()) << ctx.error().text;
}

struct GroupCase {
    const char* name;
    const char* custom;
    std::vector<int> expected;  // offered in this order
};

class DialGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DialGroups, RepeatsKeepTheirFirstPlace) {
    auto ctx = TLSContext::create(TLSContext::Side::kDial, withCustom(GetParam().custom));
    ASSERT_TRUE(ctx.ok()) << ctx.error().text;
    EXPECT_EQ(offeredGroups((*ctx)->native()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, DialGroups,
                         ::testing::Values(GroupCase{"OneGroupTwice", "curvePreferences: p256, p256", {23}},
                                           GroupCase{"RepeatsAmongOthers",
                                                     "curvePreferences: x25519, p384, X25519, p256, p384",
                                                     {29, 24, 23}},
                                           GroupCase{"NoRepeats", "curvePreferences: p521, x25519", {25, 29}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsIpLiteral, TellsAddressesFromNames) {
    EXPECT_TRUE(isIpLiteral("127.0.0.1"));
    EXPECT_TRUE(isIpLiteral("::1"));
    // The bracketed form used in URLs does not count as an address, so brackets have to be removed
    // before asking.
    EXPECT_FALSE(isIpLiteral("[::1]"));
    EXPECT_FALSE(isIpLiteral("localhost"));
    EXPECT_FALSE(isIpLiteral(""));
}

}  // namespace
}  // namespace vextrolan

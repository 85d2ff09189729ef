/*
 * Builds certificates in memory and checks which of them each TLS side accepts and what becomes of
 * the refused ones. A generated certificate and key are wrapped into a KeyPair, with the issuer as
 * its chain where the case needs one. The parameterised cases hand such a pair straight to
 * usableCertificate and compare the error text. The later tests put pairs into a Tunnel as
 * configured entries, build the listener or backend settings from it, and expect a refused pair to
 * turn into a warning while the usable one stays in the list.
 */
#include "tls/side_settings.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tls/context.h"
#include "x509/key_pair.h"

namespace vextrolan {
namespace {

// Certificate and private key stay together because an issuer supplies both: its subject becomes
// the issuer name and its key makes the signature.
struct Issued {
    X509Ptr cert;
    EvpPkeyPtr key;
};

// A certificate for `cn` on `key`, signed by `signer` (itself when null) with `md`.
Issued issue(EvpPkeyPtr key, const char* cn, const Issued* signer, const EVP_MD* md) {
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    // The subject has to be in place before the issuer is set, because a self-signed certificate
    // copies its issuer name from it. The first -1 lets OpenSSL measure cn as a null-terminated
    // string.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(),
                         signer ? X509_get_subject_name(signer->cert.get()) : X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last: the signature covers the fields set above, so changing one afterwards
    // would invalidate it. It also has to happen before key is moved into the result.
    X509_sign(cert.get(), signer ? signer->key.get() : key.get(), md);
    return {std::move(cert), std::move(key)};
}

EvpPkeyPtr ecKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }
EvpPkeyPtr rsaKey(unsigned bits) { return EvpPkeyPtr(EVP_RSA_gen(bits)); }

// Wraps a leaf, and its issuer if given, without taking them from the caller, who may pass a
// temporary. Without chain_cert the chain is an empty stack, not null.
KeyPair pairOf(const Issued& leaf, const Issued* chain_cert = nullptr) {
    X509StackPtr chain(sk_X509_new_null());
    // release() hands the reference over to the stack; otherwise the temporary would drop it at
    // the end of this statement.
    if (chain_cert) sk_X509_push(chain.get(), shareX509(chain_cert->cert.get()).release());
    return KeyPair(shareX509(leaf.cert.get()), std::move(chain), sharePkey(leaf.key.get()));
}

enum class Kind { kGood, kShortKey, kSha1Signed, kShortKeyInChain };

// Generates fresh keys on each call, so two pairs of the same kind are different certificates. A
// test that later compares leaves must keep the pair it made.
KeyPair makePair(Kind kind) {
    Issued ca = issue(ecKey(), "unit ca", nullptr, EVP_sha256());
    switch (kind) {
        case Kind::kGood: return pairOf(issue(ecKey(), "good", &ca, EVP_sha256()), &ca);
        // A 1024-bit RSA key gives about 80 bits of security. The signature uses SHA-256, so the
        // key size is the one weak point here.
        case Kind::kShortKey: return pairOf(issue(rsaKey(1024), "short key", nullptr, EVP_sha256()));
        // A self-signed certificate's own signature is not judged, so this one has an issuer.
        case Kind::kSha1Signed: return pairOf(issue(ecKey(), "sha1", &ca, EVP_sha1()), &ca);
        case Kind::kShortKeyInChain: {
            // The leaf has a P-256 key and a SHA-256 signature, so a refusal has to come from the
            // issuer's key in the chain.
            Issued weak_ca = issue(rsaKey(1024), "weak ca", nullptr, EVP_sha256());
            return pairOf(issue(ecKey(), "under weak ca", &weak_ca, EVP_sha256()), &weak_ca);
        }
    }
    // Each enumerator returns above; this covers a value outside them, so that no path ends
    // without a result.
    return pairOf(ca);
}

struct UsableCase {
    const char* name;
    Kind kind;
    TLSContext::Side side;
    const char* error;  // nullptr: usable
};

class UsableCertificate : public ::testing::TestWithParam<UsableCase> {};

// A Status with a value is a refusal, an empty one means the pair is usable.
TEST_P(UsableCertificate, RefusedWithTheLibrarysReason) {
    const UsableCase& c = GetParam();
    Status refused = usableCertificate(makePair(c.kind), c.side);
    if (c.error) {
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text, c.error);
    } else {
        // The text is read only when the expectation fails, which is exactly when refused holds an
        // error.
        EXPECT_FALSE(refused.has_value()) << refused->text;
    }
}

// The name in each case becomes the test's suffix, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pairs, UsableCertificate,
    ::testing::Values(UsableCase{"GoodServer", Kind::kGood, TLSContext::Side::kListener, nullptr},
                      UsableCase{"GoodClient", Kind::kGood, TLSContext::Side::kDial, nullptr},
                      UsableCase{"ShortKeyServer", Kind::kShortKey, TLSContext::Side::kListener,
                                 "tls: ee key too small"},
                      UsableCase{"ShortKeyClient", Kind::kShortKey, TLSContext::Side::kDial, "tls: ee key too small"},
                      UsableCase{"Sha1Server", Kind::kSha1Signed, TLSContext::Side::kListener, "tls: ca md too weak"},
                      UsableCase{"Sha1Client", Kind::kSha1Signed, TLSContext::Side::kDial, "tls: ca md too weak"},
                      UsableCase{"ShortChainKeyServer", Kind::kShortKeyInChain, TLSContext::Side::kListener,
                                 "tls: ca key too small"}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes an entry that is already decoded. These tests create no such file on disk; the name serves
// to recognise the entry in a warning.
CertKeyPair configured(const char* file, const KeyPair& pair) {
    CertKeyPair c;
    c.CertFile = file;
    c.Decoded = std::make_shared<const KeyPair>(pair);
    return c;
}

TEST(ListenerSettings, RefusedCertificateIsWarnedAboutAndLeftOut) {
    // Made once and kept, so that its leaf can be compared with the one in the settings.
    KeyPair good = makePair(Kind::kGood);
    Tunnel t;
    t.Listen.Certs =
        std::vector<CertKeyPair>{configured("weak.pem", makePair(Kind::kShortKey)), configured("good.pem", good),
                                 configured("sha1.pem", makePair(Kind::kSha1Signed))};
    SideSettings built = listenerSettings(t);
    ASSERT_EQ(built.settings.certificates.size(), 1u);
    EXPECT_EQ(X509_cmp(built.settings.certificates[0].leaf(), good.leaf()), 0);
    ASSERT_EQ(built.warnings.size(), 2u);
    const char* files[] = {"weak.pem", "sha1.pem"};
    const char* reasons[] = {"tls: ee key too small", "tls: ca md too weak"};
    // Warnings follow the configured order: weak.pem gives index 0 and sha1.pem index 1, while
    // good.pem between them adds none.
    for (std::size_t i = 0; i < 2; ++i) {
        const Message& m = built.warnings[i];
        EXPECT_EQ(m.format, "Failed to load server certificate: %s.");
        ASSERT_EQ(m.args.size(), 1u);
        EXPECT_EQ(std::get<std::string>(m.args[0]), files[i]);
        ASSERT_TRUE(m.error.has_value());
        EXPECT_EQ(m.error->text, reasons[i]);
    }
}

// A pair that did not decode before the tunnels started is reported as its own decoding would,
// without decoding it again: its pass phrase is gone by then.
TEST(ListenerSettings, PairThatDidNotDecodeBeforeIsReportedWithItsError) {
    CertKeyPair failed;
    failed.CertFile = "enc.pem";
    failed.DecodeError = Error("x509: decryption password incorrect");
    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{failed};
    // The counter is compared with its value just before the call, so decodes made earlier in the
    // process do not matter.
    const std::uint64_t decodes = keyPairDecodeCount();
    SideSettings built = listenerSettings(t);
    EXPECT_EQ(keyPairDecodeCount(), decodes);
    EXPECT_TRUE(built.settings.certificates.empty());
    ASSERT_EQ(built.warnings.size(), 1u);
    EXPECT_EQ(built.warnings[0].format, "Failed to load server certificate: %s.");
    EXPECT_EQ(std::get<std::string>(built.warnings[0].args[0]), "enc.pem");
    EXPECT_EQ(built.warnings[0].error, failed.DecodeError);
}

// Building the settings still succeeds when no certificate is left; the failure comes from
// creating the context.
TEST(ListenerSettings, OnlyRefusedCertificatesLeaveTheListEmpty) {
    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{configured("weak.pem", makePair(Kind::kShortKey))};
    SideSettings built = listenerSettings(t);
    EXPECT_TRUE(built.settings.certificates.empty());
    EXPECT_EQ(built.warnings.size(), 1u);
    // The settings are moved away here, so the check on their certificates has to come first.
    auto ctx = TLSContext::create(TLSContext::Side::kListener, std::move(built.settings));
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text, "tls: no certificate to serve");
}

TEST(BackendSettings, RefusedClientCertificateIsWarnedAboutAndNeverSent) {
    KeyPair good = makePair(Kind::kGood);
    Tunnel t;
    t.Connect.Addr = "localhost";
    t.Connect.Certs =
        std::vector<CertKeyPair>{configured("weak.pem", makePair(Kind::kSha1Signed)), configured("good.pem", good)};
    SideSettings built = backendSettings(t);
    ASSERT_EQ(built.settings.certificates.size(), 1u);
    EXPECT_EQ(X509_cmp(built.settings.certificates[0].leaf(), good.leaf()), 0);
    ASSERT_EQ(built.warnings.size(), 1u);
    const Message& m = built.warnings[0];
    EXPECT_EQ(m.format, "Failed to load client certificate and private key: %s - %d.");
    ASSERT_EQ(m.args.size(), 2u);
    // std::get throws if the argument has another type, so this also pins the %d argument to a
    // 64-bit integer.
    EXPECT_EQ(std::get<std::int64_t>(m.args[1]), 0);
    ASSERT_TRUE(m.error.has_value());
    EXPECT_EQ(m.error->text, "tls: ca md too weak");
}

}  // namespace
}  // namespace vextrolan

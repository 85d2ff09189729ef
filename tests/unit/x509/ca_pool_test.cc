#include "x509/ca_pool.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "support/openssl_files.h"

namespace vextrolan {
namespace {

using testing_files::fileText;

std::string withHeader(const std::string& pem) {
    size_t eol = pem.find('\n');
    return pem.substr(0, eol + 1) + "Comment: not a plain certificate\n\n" + pem.substr(eol + 1);
}

TEST(CACertificates, OnlyPlainCertificateBlocksThatParseCount) {
    std::string text = "junk\n" + fileText("leaf.key") +
                       "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +  // not X.509
                       withHeader(fileText("rsa.pem")) +
                       "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n" +
                       fileText("ca.pem") + fileText("leaf.pem");
    std::vector<X509Ptr> certs = parseCACertificates(text);
    ASSERT_EQ(certs.size(), 2u);
    BioPtr ca(BIO_new_mem_buf(fileText("ca.pem").data(), -1));
    X509Ptr ca_cert(PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(X509_cmp(certs[0].get(), ca_cert.get()), 0);

    X509StorePtr store = newCAStore();
    EXPECT_EQ(addCACertificates(store.get(), text), 2u);
    EXPECT_EQ(addCACertificates(store.get(), fileText("ca.pem")), 1u) << "a certificate already there still counts";
}

TEST(CACertificates, KeyOnlyTextAddsNothing) {
    X509StorePtr store = newCAStore();
    EXPECT_EQ(addCACertificates(store.get(), fileText("leaf.key")), 0u);
    EXPECT_EQ(addCACertificates(store.get(), withHeader(fileText("ca.pem"))), 0u);
    EXPECT_EQ(addCACertificates(store.get(), ""), 0u);
}

TEST(CACertificates, EveryCertificateOfTheStoreIsAnAnchor) {
    // A store holding only the leaf (not its issuer) still accepts it.
    X509StorePtr store = newCAStore();
    ASSERT_EQ(addCACertificates(store.get(), fileText("leaf.pem")), 1u);
    X509Ptr leaf = std::move(parseCACertificates(fileText("leaf.pem")).front());
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace
}  // namespace vextrolan

// A self-signed certificate with chosen dates, as PEM text, for the tests of date warnings.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "x509/openssl_ptr.h"

namespace vextrolan::testing_files {

// Makes a new P-256 key on every call and lets it go at the end, so the caller gets a certificate
// without its key. The dates are absolute epoch seconds and may lie in the past.
inline std::string datedCertificatePem(const std::string& cn, std::int64_t not_before, std::int64_t not_after) {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<std::time_t>(not_before));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<std::time_t>(not_after));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The name is copied, so the subject must be complete by now.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    // The signature covers the fields set above and therefore comes last.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // data points into the BIO's memory, so it is copied before the BIO goes.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace vextrolan::testing_files

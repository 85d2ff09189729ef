/*
 * Reads the subject and end date of certificates taken from a key pair or a CA text. Both list
 * functions call certificateDates for one certificate at a time, so an unreadable date puts an
 * error in its own place and the others are still reported.
 */
#include "x509/cert_dates.h"

#include <openssl/asn1.h>

#include <ctime>

#include "x509/ca_pool.h"

namespace vextrolan {

namespace {

std::string subjectOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return "(unknown subject)";
    // Without ASN1_STRFLGS_ESC_MSB, letters outside ASCII stay readable UTF-8 instead of becoming
    // backslash escapes.
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return "(unknown subject)";
    }
    char* data = nullptr;
    // data points into the memory of bio, so the text must be copied before bio goes out of scope.
    long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string("(empty subject)");
}

}  // namespace

Result<CertificateDates> certificateDates(X509* cert) {
    ErrorQueueGuard clear_queue;
    const ASN1_TIME* end = X509_get0_notAfter(cert);
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time.
    if (end == nullptr || ASN1_TIME_to_tm(end, &tm) != 1) return openSslError("x509: reading notAfter");
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // timegm reads tm as UTC, which is what ASN1_TIME_to_tm fills in; mktime would shift it by the
    // local time zone.
    return CertificateDates{subjectOf(cert), static_cast<std::int64_t>(timegm(&tm)), text};
}

std::vector<Result<CertificateDates>> chainDates(const KeyPair& pair) {
    std::vector<Result<CertificateDates>> out;
    for (X509* cert : pair.chain()) out.push_back(certificateDates(cert));
    return out;
}

std::vector<Result<CertificateDates>> caTextDates(std::string_view pem) {
    std::vector<Result<CertificateDates>> out;
    for (const X509Ptr& cert : parseCACertificates(pem)) out.push_back(certificateDates(cert.get()));
    return out;
}

}  // namespace vextrolan

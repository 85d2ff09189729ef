/*
 * Turns certificates into subject and validity dates, and those dates into a warning. Chains and
 * CA texts both go through certificateDates one certificate at a time, and an unreadable date
 * becomes an error in that certificate's place instead of ending the list. The results own their
 * strings, so they outlive the certificates.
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
    // Without the ESC_MSB flag, non-ASCII letters in a name stay readable UTF-8 instead of
    // becoming backslash escapes.
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return "(unknown subject)";
    }
    // The bytes belong to the BIO and have no terminating NUL, so they are copied by length.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string("(empty subject)");
}

// One of the two dates as seconds and as the text the messages show; false when it cannot be read.
bool readTime(const ASN1_TIME* time, std::int64_t& seconds, std::string& text) {
    std::tm tm{};
    // ASN1_TIME_to_tm takes a null time as the current time, hence the separate null test.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    seconds = static_cast<std::int64_t>(timegm(&tm));
    text = buffer;
    return true;
}

}  // namespace

Result<CertificateDates> certificateDates(X509* cert) {
    ErrorQueueGuard clear_queue;
    CertificateDates dates;
    if (!readTime(X509_get0_notBefore(cert), dates.not_before, dates.not_before_text)) {
        return openSslError("x509: reading notBefore");
    }
    if (!readTime(X509_get0_notAfter(cert), dates.not_after, dates.not_after_text)) {
        return openSslError("x509: reading notAfter");
    }
    dates.subject = subjectOf(cert);
    return dates;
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

std::optional<Message> validityWarning(const CertificateDates& dates, const std::string& tunnel, std::int64_t now) {
    // With dates 100 to 200, 99 and 201 warn, while 100 and 200 do not.
    if (now < dates.not_before) {
        return Message{"Certificate %s of tunnel %s is not valid before %s.",
                       {dates.subject, tunnel, dates.not_before_text},
                       std::nullopt};
    }
    if (now > dates.not_after) {
        return Message{
            "Certificate %s of tunnel %s expired on %s.", {dates.subject, tunnel, dates.not_after_text}, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace vextrolan

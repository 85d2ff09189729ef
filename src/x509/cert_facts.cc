/*
 * Pulls an end date and a display name out of the first certificate in a PEM text.
 * leafCertificateFacts decodes the blocks, parses the first one of type CERTIFICATE and asks
 * notAfterOf and subjectOf about it. A missing name gives an empty string, whereas a malformed
 * certificate or date gives an error.
 */
#include "x509/cert_facts.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "x509/openssl_ptr.h"
#include "x509/pem_blocks.h"

namespace vextrolan {

namespace {

std::string asnText(const ASN1_STRING* s) {
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 buffer here, so it is copied and then released with
    // OPENSSL_free.
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

std::string firstDnsName(X509* cert) {
    // This decodes a fresh list that the caller owns, hence the free below; found is a copy and
    // outlives it.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return {};
    std::string found;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && found.empty(); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) found = asnText(n->d.dNSName);
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace

std::string subjectCommonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (at < 0) return {};
    return asnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

Result<std::int64_t> notAfterOf(const X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return openSslError("certificate end date");
    // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string subjectOf(X509* cert) {
    std::string subject = subjectCommonName(cert);
    return subject.empty() ? firstDnsName(cert) : subject;
}

Result<CertificateFacts> leafCertificateFacts(std::string_view pem) {
    ErrorQueueGuard clear_queue;
    for (const PemBlock& block : decodePemBlocks(pem)) {
        if (block.type != "CERTIFICATE") continue;
        const auto* der = reinterpret_cast<const unsigned char*>(block.body.data());
        X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block.body.size())));
        // The first CERTIFICATE block decides: if it does not parse, later ones are not tried.
        if (!cert) return openSslError("certificate");
        Result<std::int64_t> not_after = notAfterOf(cert.get());
        if (!not_after) return not_after.error();
        return CertificateFacts{subjectOf(cert.get()), *not_after};
    }
    return Error("no certificate");
}

}  // namespace vextrolan

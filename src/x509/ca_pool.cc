/*
 * Turns PEM text into certificates and loads them into an OpenSSL store. Blocks that do not
 * qualify are skipped without an error, so one bad entry leaves the others usable, and a caller
 * learns of a useless text only from an empty list or a count of 0.
 */
#include "x509/ca_pool.h"

#include <climits>

#include "x509/pem_blocks.h"

namespace vextrolan {

std::vector<X509Ptr> parseCACertificates(std::string_view pem) {
    ErrorQueueGuard clear_queue;
    std::vector<X509Ptr> certs;
    PemScanner scanner(pem);
    while (std::optional<PemBlock> b = scanner.next()) {
        if (b->type != "CERTIFICATE" || !b->headers.empty()) continue;
        // d2i_X509 takes its length as a long; a larger size would not survive the cast.
        if (b->body.size() > static_cast<size_t>(LONG_MAX)) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b->body.data());
        const unsigned char* end = p + b->body.size();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b->body.size())));
        // d2i_X509 moves p past what it consumed, so p short of end means that bytes follow the
        // certificate, and the block is dropped.
        if (cert && p == end) certs.push_back(std::move(cert));
    }
    return certs;
}

size_t addCACertificates(X509_STORE* store, std::string_view pem) {
    ErrorQueueGuard clear_queue;
    size_t added = 0;
    for (X509Ptr& cert : parseCACertificates(pem)) {
        // The store takes its own reference; a certificate already present counts as added.
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    return added;
}

X509StorePtr newCAStore() {
    X509StorePtr store(X509_STORE_new());
    if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace vextrolan

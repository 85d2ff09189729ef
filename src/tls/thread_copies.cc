// OpenSSL 3.0 takes read-write locks and bumps shared reference counts on every algorithm fetch, key
// use and transcript hash of a handshake; with many threads handshaking at once on one context those
// shared cache lines cost more than the public-key work itself. A copy per thread, in a library
// context of the thread's own, shares none of them.
#include "tls/thread_copies.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tls/context_parts.h"
#include "x509/key_pair.h"

namespace vextrolan {

namespace {

// Dense numbers for the threads that ask, in the order they first ask.
std::size_t threadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

int collectName(OSSL_PROVIDER* provider, void* names) {
    static_cast<std::vector<std::string>*>(names)->push_back(OSSL_PROVIDER_get0_name(provider));
    return 1;
}

// Copies are made only where the library runs as it does by default, with the built-in providers
// alone: a configuration that loads others, or turns on FIPS properties, keeps the shared context,
// so that no connection is served by other algorithms than the process was set up with.
bool plainLibrary() {
    static const bool plain = [] {
        std::vector<std::string> names;
        OSSL_PROVIDER_do_all(nullptr, collectName, &names);
        for (const std::string& n : names) {
            if (n != "default" && n != "base") return false;
        }
        return EVP_default_properties_is_fips_enabled(nullptr) == 0;
    }();
    return plain;
}

}  // namespace

// Made on first use and kept for the life of the process: contexts of other threads may hold copies
// made in it until they end.
OSSL_LIB_CTX* threadLibrary() {
    thread_local OSSL_LIB_CTX* const library = [] {
        OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
        if (lib && !OSSL_PROVIDER_load(lib, "default")) {
            OSSL_LIB_CTX_free(lib);
            lib = nullptr;
        }
        ERR_clear_error();
        if (lib) {
            static std::vector<OSSL_LIB_CTX*>* kept = new std::vector<OSSL_LIB_CTX*>;
            static std::mutex kept_lock;
            std::lock_guard<std::mutex> hold(kept_lock);
            kept->push_back(lib);  // reachable, not leaked
        }
        return lib;
    }();
    return library;
}

namespace {

// The name, HMAC secret and AES key of the tickets one context issues, given to another.
bool copyTicketKeys(SSL_CTX* from, SSL_CTX* to) {
    unsigned char keys[80];
    bool copied = SSL_CTX_get_tlsext_ticket_keys(from, keys, sizeof keys) == 1 &&
                  SSL_CTX_set_tlsext_ticket_keys(to, keys, sizeof keys) == 1;
    OPENSSL_cleanse(keys, sizeof keys);
    return copied;
}

}  // namespace

struct ThreadCopy {
    SslCtxPtr ctx;
    std::vector<KeyPair> certificates;  // the side's pairs, decoded in the thread's library context
};

void ThreadCopyFree::operator()(ThreadCopy* copy) const { std::default_delete<ThreadCopy>()(copy); }

ThreadCopyPtr TLSContext::buildCopy() const {
    ErrorQueueGuard clear_queue;
    OSSL_LIB_CTX* library = threadLibrary();
    if (!library) return nullptr;
    auto copy = std::make_unique<ThreadCopy>();
    for (const KeyPair& pair : settings_.certificates) {
        Result<KeyPair> moved = copyKeyPairInto(pair, library);
        if (!moved) return nullptr;
        copy->certificates.push_back(std::move(*moved));
    }
    copy->ctx.reset(
        SSL_CTX_new_ex(library, nullptr, side_ == Side::kListener ? TLS_server_method() : TLS_client_method()));
    if (!copy->ctx || assemble(copy->ctx.get(), copy->certificates)) return nullptr;
    // A ticket issued on any thread opens on every other.
    if (side_ == Side::kListener && !copyTicketKeys(ctx_.get(), copy->ctx.get())) return nullptr;
    return ThreadCopyPtr(copy.release());
}

Status TLSContext::shareTicketKeys(const TLSContext& from) const {
    if (!copyTicketKeys(from.ctx_.get(), ctx_.get())) return Error("tls: the ticket keys could not be shared");
    return std::nullopt;
}

void prepareThreadLibrary() {
    if (!plainLibrary()) return;
    ErrorQueueGuard clear_queue;
    // The algorithms fetched for a context stay in the library context's cache when it is freed.
    if (OSSL_LIB_CTX* library = threadLibrary()) SslCtxPtr(SSL_CTX_new_ex(library, nullptr, TLS_method()));
}

bool attachSocket(SSL* ssl, int fd) {
    BIO* bio = BIO_new_ex(threadLibrary(), BIO_s_socket());
    if (!bio) return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);  // one reference, for both directions
    return true;
}

SSL_CTX* TLSContext::nativeHere() const {
    const std::size_t slot = threadSlot();
    if (slot >= kThreadCopies || !plainLibrary()) return ctx_.get();
    ThreadCopyPtr& copy = copies_[slot];
    // A copy that cannot be made is not tried again: the thread shares the context.
    if (!copy) copy = buildCopy();
    if (!copy) copy = ThreadCopyPtr(std::make_unique<ThreadCopy>().release());
    return copy->ctx ? copy->ctx.get() : ctx_.get();
}

}  // namespace vextrolan

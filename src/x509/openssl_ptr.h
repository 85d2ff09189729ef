// OpenSSL objects held in std::unique_ptr, and the one way OpenSSL's error queue becomes an Error.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// Calls the given free function; unique_ptr never calls a deleter with a null pointer.
template <auto FreeFn>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* p) const {
        FreeFn(p);
    }
};

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<freeX509Stack>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, OpenSslDeleter<EVP_CIPHER_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;
using EvpMdPtr = std::unique_ptr<EVP_MD, OpenSslDeleter<EVP_MD_free>>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OpenSslDeleter<OSSL_LIB_CTX_free>>;

// New owning references to objects someone else holds.
X509Ptr shareX509(X509* x);
EvpPkeyPtr sharePkey(EVP_PKEY* k);

// Drains this thread's OpenSSL error queue into one Error: "<context>: <reasons>", the reasons of
// every queued entry joined by ": " (or "<context>" alone when the queue was empty). The queue is
// per thread and would otherwise leak stale entries into the next unrelated failure.
Error openSslError(std::string_view context);

// Empties this thread's error queue when it goes out of scope, on every path.
class ErrorQueueGuard {
public:
    ErrorQueueGuard() = default;
    ErrorQueueGuard(const ErrorQueueGuard&) = delete;
    ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
    ~ErrorQueueGuard();
};

}  // namespace vextrolan

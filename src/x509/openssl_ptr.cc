/*
 * Takes owning references to certificates and keys held elsewhere, and turns the calling thread's
 * OpenSSL error queue into one Error text.
 */
#include "x509/openssl_ptr.h"

#include <openssl/err.h>

#include <string>

namespace vextrolan {

X509Ptr shareX509(X509* x) {
    if (x != nullptr) X509_up_ref(x);
    return X509Ptr(x);
}

EvpPkeyPtr sharePkey(EVP_PKEY* k) {
    if (k != nullptr) EVP_PKEY_up_ref(k);
    return EvpPkeyPtr(k);
}

Error openSslError(std::string_view context) {
    std::string text(context);
    const char* data = nullptr;
    int flags = 0;
    // Each call removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop.
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!text.empty()) text += ": ";
        if (const char* reason = ERR_reason_error_string(e)) {
            text += reason;
        } else {
            text += "error " + std::to_string(ERR_GET_REASON(e));
        }
        // The extra data is readable text only when this flag is set.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            text += " (";
            text += data;
            text += ')';
        }
    }
    return Error(std::move(text));
}

ErrorQueueGuard::~ErrorQueueGuard() { ERR_clear_error(); }

}  // namespace vextrolan

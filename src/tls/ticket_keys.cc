// Session tickets sealed and opened with the keys of a listener's ticket key file, so that any
// process reading the same file resumes the sessions another issued: AES-256-CBC with an
// HMAC-SHA256, the layout the library's own keys have.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "common/secret_text.h"
#include "tls/context_parts.h"

namespace vextrolan {

namespace {

constexpr std::size_t kNameSize = 16;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kRecordSize = kNameSize + 2 * kSecretSize;

// The cipher as fetched in the library context of the calling thread's SSLs; a thread serves from
// its own context (or the shared one when it has no copy), so one cached fetch per thread is kept.
const EVP_CIPHER* ticketCipher(OSSL_LIB_CTX* library) {
    struct Fetched {
        OSSL_LIB_CTX* library = nullptr;
        EVP_CIPHER* cipher = nullptr;
        ~Fetched() { EVP_CIPHER_free(cipher); }
    };
    thread_local Fetched fetched;
    if (!fetched.cipher || fetched.library != library) {
        EVP_CIPHER_free(fetched.cipher);
        fetched.cipher = EVP_CIPHER_fetch(library, "AES-256-CBC", nullptr);
        fetched.library = library;
    }
    return fetched.cipher;
}

bool setMacKey(EVP_MAC_CTX* mac, std::string_view record) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<char*>(record.data() + kNameSize),
                                          kSecretSize),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

const unsigned char* aesKey(std::string_view record) {
    return reinterpret_cast<const unsigned char*>(record.data() + kNameSize + kSecretSize);
}

}  // namespace

TicketKeySet::~TicketKeySet() { wipeString(records); }

int sealOrOpenTicket(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher_ctx, EVP_MAC_CTX* mac,
                     int enc) {
    const PeerState* state = peerState(ssl);
    if (!state || !state->settings().ticket_keys) return -1;
    const std::string_view records = state->settings().ticket_keys->records;
    // The thread's own copy of the context runs in the thread's library context, the shared one in
    // the default.
    OSSL_LIB_CTX* library = SSL_get_SSL_CTX(ssl) == state->context->native() ? nullptr : threadLibrary();
    const EVP_CIPHER* cipher = ticketCipher(library);
    if (!cipher || records.size() < kRecordSize) return -1;
    if (enc) {
        // New tickets carry the first key's name.
        const std::string_view first = records.substr(0, kRecordSize);
        std::memcpy(key_name, first.data(), kNameSize);
        const int iv_size = EVP_CIPHER_get_iv_length(cipher);
        if (RAND_bytes_ex(library, iv, static_cast<std::size_t>(iv_size), 0) != 1) return -1;
        if (EVP_EncryptInit_ex2(cipher_ctx, cipher, aesKey(first), iv, nullptr) != 1) return -1;
        return setMacKey(mac, first) ? 1 : -1;
    }
    for (std::size_t at = 0; at + kRecordSize <= records.size(); at += kRecordSize) {
        const std::string_view record = records.substr(at, kRecordSize);
        if (std::memcmp(key_name, record.data(), kNameSize) != 0) continue;
        if (!setMacKey(mac, record) || EVP_DecryptInit_ex2(cipher_ctx, cipher, aesKey(record), iv, nullptr) != 1) {
            return -1;
        }
        // A ticket of an older key opens, and the client gets a new one under the first key. Under
        // TLS 1.3 every resumption gets a new ticket, as with the library's own keys: without one,
        // a client that uses each ticket once makes a full handshake the next time.
        return at == 0 && SSL_version(ssl) < TLS1_3_VERSION ? 1 : 2;
    }
    // A name no key has: a full handshake.
    return 0;
}

}  // namespace vextrolan

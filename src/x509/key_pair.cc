/*
 * Turns a certificate text and a key text into a KeyPair whose private key is proven to belong to
 * its first certificate. X509KeyPair takes the first block of the key text, has decryptPemBlock
 * undo a DEK-Info encryption if there is one, and passes the result to pairCertificateAndKey,
 * which parses chain and key and compares their public parts. decryptPemBlock draws its ciphers
 * and digest from one process-wide set, built when first needed. copyKeyPairInto rebuilds a
 * finished pair inside another library context by encoding and decoding its parts.
 */
#include "x509/key_pair.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <climits>
#include <optional>

namespace vextrolan {

namespace {

// A bare tally that orders no other memory, so relaxed atomic operations are enough.
std::atomic<std::uint64_t> decodes{0};

// One DEK-Info mode. key_len is what the key derivation must return; block_size is at once the IV
// length, the unit the body must be a multiple of, and the largest filler.
struct LegacyCipher {
    const char* name;
    int key_len;
    int block_size;
};

// An entry's index here is also its index in the ciphers and fetch_errors of LegacyAlgorithms, so
// all three go by this one order.
constexpr std::array<LegacyCipher, 5> kLegacyCiphers{{
    {"DES-CBC", 8, 8},
    {"DES-EDE3-CBC", 24, 8},
    {"AES-128-CBC", 16, 16},
    {"AES-192-CBC", 24, 16},
    {"AES-256-CBC", 32, 16},
}};

// DES-CBC lives only in the legacy provider. It gets a library context of its own, so libssl's
// default context never offers legacy algorithms. The fetched objects are immutable and shared by
// all threads; they are created once and kept for the life of the process (never freed, so nothing
// depends on the order of exit-time clean-ups).
struct LegacyAlgorithms {
    // Stays null when the fetch failed, as does an entry of ciphers; decryptPemBlock tests both
    // before use.
    EVP_MD* md5 = nullptr;
    std::array<EVP_CIPHER*, kLegacyCiphers.size()> ciphers{};
    std::array<std::string, kLegacyCiphers.size()> fetch_errors;
};

// The static local is initialised once even when several threads arrive together, and the others
// wait until the whole set is filled.
const LegacyAlgorithms& legacyAlgorithms() {
    static const LegacyAlgorithms* algs = [] {
        ErrorQueueGuard clear_queue;
        auto* a = new LegacyAlgorithms;
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx != nullptr) {
            OSSL_PROVIDER_load(ctx, "legacy");
            // Loading a provider explicitly turns off the automatic fallback to the default one,
            // so it has to be loaded by name too, or AES and MD5 would be missing from this
            // context.
            OSSL_PROVIDER_load(ctx, "default");
            // Clears what a failed load left in the queue, so that a later fetch error reports its
            // own reasons alone.
            ERR_clear_error();
        }
        a->md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
        ERR_clear_error();
        for (size_t i = 0; i < kLegacyCiphers.size(); ++i) {
            a->ciphers[i] = EVP_CIPHER_fetch(ctx, kLegacyCiphers[i].name, nullptr);
            if (a->ciphers[i] == nullptr) {
                // The reasons are in the error queue just this once, so the text is kept for every
                // later call that asks for this cipher.
                a->fetch_errors[i] =
                    openSslError(std::string("x509: cipher ") + kLegacyCiphers[i].name + " is not available").text;
            }
        }
        return a;
    }();
    return *algs;
}

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every byte is checked before the length, so "0g1" is reported for its invalid byte and not for
// its odd length. Two digits make one byte: "1f" gives 1 << 4 | 15, which is 31. Empty input gives
// an empty string, which the caller's IV size check then refuses.
Result<std::string> decodeHex(std::string_view hex) {
    for (unsigned char c : hex) {
        if (hexDigit(c) < 0)
            return Error("hex: invalid byte in IV: 0x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                         "0123456789abcdef"[c & 15]);
    }
    if (hex.size() % 2 != 0) return Error("hex: odd length hex string");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>(hexDigit(static_cast<unsigned char>(hex[i])) << 4 |
                                        hexDigit(static_cast<unsigned char>(hex[i + 1]))));
    }
    return out;
}

// Wipes key material when it goes out of scope.
template <size_t N>
struct SecretBytes {
    std::array<unsigned char, N> b{};
    ~SecretBytes() { OPENSSL_cleanse(b.data(), b.size()); }
};

bool isPrivateKeyType(std::string_view type) {
    // The leading space is part of the suffix: "RSA PRIVATE KEY" matches, "XPRIVATE KEY" does not.
    // The bare "PRIVATE KEY" therefore needs a comparison of its own.
    constexpr std::string_view kSuffix = " PRIVATE KEY";
    return type == "PRIVATE KEY" ||
           (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

std::string typeList(const std::vector<std::string>& types) {
    std::string s = "[";
    for (size_t i = 0; i < types.size(); ++i) {
        if (i > 0) s += ' ';
        s += types[i];
    }
    return s + "]";
}

Result<X509Ptr> parseCertificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    if (der.size() > static_cast<size_t>(LONG_MAX)) return Error("x509: malformed certificate");
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it consumed, so p != end means that bytes follow the certificate,
    // and such a block is refused.
    if (!cert || p != end) return Error("x509: malformed certificate");
    return cert;
}

// The pairing proper: every CERTIFICATE block of the certificate text, the key from the one block
// left of the key text (if any), and the proof that the key belongs to the first certificate.
Result<KeyPair> pairCertificateAndKey(std::string_view cert_pem, const std::optional<PemBlock>& key_block) {
    std::vector<std::string> cert_ders;
    std::vector<std::string> skipped;
    bool saw_key = false;
    PemScanner scanner(cert_pem);
    while (std::optional<PemBlock> b = scanner.next()) {
        if (b->type == "CERTIFICATE") {
            cert_ders.push_back(std::move(b->body));
        } else {
            // The type has to be examined before the next line moves it away.
            saw_key = saw_key || isPrivateKeyType(b->type);
            skipped.push_back(std::move(b->type));
        }
    }
    if (cert_ders.empty()) {
        // With no certificate found, a private key among the skipped blocks suggests that the two
        // inputs were swapped, which makes a more useful message than a list of types.
        if (saw_key) {
            return Error(
                "tls: failed to find certificate PEM data in certificate input, but did find a private "
                "key; PEM inputs may have been switched");
        }
        if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
        return Error(
            "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
            "blocks of the following types: " +
            typeList(skipped));
    }

    if (!key_block) return Error("tls: failed to find any PEM data in key input");
    if (!isPrivateKeyType(key_block->type)) {
        if (key_block->type == "CERTIFICATE") {
            return Error("tls: found a certificate rather than a key in the PEM for the private key");
        }
        return Error(
            "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
            "skipping PEM blocks of the following types: " +
            typeList({key_block->type}));
    }

    Result<X509Ptr> leaf = parseCertificate(cert_ders.front());
    if (!leaf) return leaf.error();
    X509StackPtr extra(sk_X509_new_null());
    if (!extra) return openSslError("x509: out of memory");
    for (size_t i = 1; i < cert_ders.size(); ++i) {
        Result<X509Ptr> c = parseCertificate(cert_ders[i]);
        // Returning early is fine for ownership: the stack frees the certificates already pushed,
        // and the leaf frees itself.
        if (!c) return c.error();
        if (sk_X509_push(extra.get(), c->get()) <= 0) return openSslError("x509: out of memory");
        // The stack stores the bare pointer without taking a reference. Ownership is given up only
        // after the push succeeded: released earlier, a failed push would leak the certificate;
        // not released, it would be freed twice.
        c->release();
    }

    // PKCS #1 RSA, PKCS #8 (unencrypted) and SEC 1 EC, whatever the block's type says. An encrypted
    // PKCS #8 body does not parse here, and no pass-phrase prompt is ever involved.
    const std::string& der = key_block->body;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    EvpPkeyPtr key;
    if (der.size() <= static_cast<size_t>(LONG_MAX)) {
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    }
    if (!key || p != end) return Error("tls: failed to parse private key");

    // A borrowed pointer that belongs to the leaf, so it is not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
    if (pub == nullptr) return Error("tls: unknown public key algorithm");
    // Compares the public halves: 1 means equal, 0 different, -1 different key types, and other
    // values that the comparison is not supported. Nothing but 1 may go on to build a pair.
    switch (EVP_PKEY_eq(pub, key.get())) {
        case 1: break;
        case 0: return Error("tls: private key does not match public key");
        case -1: return Error("tls: private key type does not match public key type");
        default: return Error("tls: unknown public key algorithm");
    }
    return KeyPair(std::move(*leaf), std::move(extra), std::move(key));
}

}  // namespace

KeyPair::KeyPair(X509Ptr leaf, X509StackPtr extra_chain, EvpPkeyPtr key)
    : leaf_(std::move(leaf)), extra_(std::move(extra_chain)), key_(std::move(key)) {}

// Copying raises reference counts instead of duplicating certificates or key. X509_chain_up_ref
// returns a new stack with a reference to each certificate, so either pair can be destroyed first.
KeyPair::KeyPair(const KeyPair& other)
    : leaf_(shareX509(other.leaf_.get())),
      extra_(other.extra_ ? X509_chain_up_ref(other.extra_.get()) : nullptr),
      key_(sharePkey(other.key_.get())) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
    // Builds the copy first and then moves it in, so the old objects are dropped by the move
    // assignment and no member is handled by hand.
    if (this != &other) *this = KeyPair(other);
    return *this;
}

std::vector<X509*> KeyPair::chain() const {
    std::vector<X509*> out;
    if (leaf_) out.push_back(leaf_.get());
    if (extra_) {
        for (int i = 0; i < sk_X509_num(extra_.get()); ++i) out.push_back(sk_X509_value(extra_.get(), i));
    }
    return out;
}

Result<std::string> decryptPemBlock(const PemBlock& block, std::string_view passphrase) {
    ErrorQueueGuard clear_queue;
    const std::string* dek = block.header("DEK-Info");
    if (dek == nullptr) return Error("x509: no DEK-Info header in block");
    size_t comma = dek->find(',');
    if (comma == std::string::npos) return Error("x509: malformed DEK-Info header");
    // "AES-128-CBC,<32 hex digits>" splits into the mode and the IV text. Neither part is trimmed,
    // so a space after the comma is refused by decodeHex as an invalid byte.
    std::string_view mode = std::string_view(*dek).substr(0, comma);
    std::string_view hex_iv = std::string_view(*dek).substr(comma + 1);

    // The table size stands for "not found"; names are compared exactly, case included.
    size_t index = kLegacyCiphers.size();
    for (size_t i = 0; i < kLegacyCiphers.size(); ++i) {
        if (mode == kLegacyCiphers[i].name) index = i;
    }
    if (index == kLegacyCiphers.size()) return Error("x509: unknown encryption mode");
    const LegacyCipher& mode_info = kLegacyCiphers[index];

    Result<std::string> iv = decodeHex(hex_iv);
    if (!iv) return iv.error();
    if (iv->size() != static_cast<size_t>(mode_info.block_size)) return Error("x509: incorrect IV size");

    const LegacyAlgorithms& algs = legacyAlgorithms();
    EVP_CIPHER* cipher = algs.ciphers[index];
    if (cipher == nullptr) return Error(algs.fetch_errors[index]);
    if (algs.md5 == nullptr) return Error("x509: MD5 is not available");

    // EVP_BytesToKey with one iteration is D1 = MD5(pass, salt), Dn = MD5(Dn-1, pass, salt). It skips
    // the derivation for a null pass phrase pointer, so an empty pass phrase still gets a real one.
    static const unsigned char kNoBytes[1] = {0};
    // An empty string_view may hold a null pointer, so kNoBytes supplies a valid address, with a
    // length of zero.
    const auto* pass = passphrase.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(passphrase.data());
    if (passphrase.size() > static_cast<size_t>(INT_MAX)) {
        return Error(std::string(kIncorrectPassword), ErrorKind::kPassphrase);
    }
    SecretBytes<EVP_MAX_KEY_LENGTH> key;
    const auto* salt = reinterpret_cast<const unsigned char*>(iv->data());
    // Each MD5 round yields 16 bytes: an 8-byte key is the start of D1, a 24-byte key is D1 and 8
    // bytes of D2, a 32-byte key is D1 and D2. The IV output is null because the IV comes from the
    // header, where it doubles as the salt.
    if (EVP_BytesToKey(cipher, algs.md5, salt, pass, static_cast<int>(passphrase.size()), 1, key.b.data(), nullptr) !=
        mode_info.key_len) {
        return openSslError("x509: key derivation failed");
    }

    const std::string& body = block.body;
    if (body.size() % static_cast<size_t>(mode_info.block_size) != 0) {
        return Error("x509: encrypted PEM data is not a multiple of the block size");
    }
    // No pass phrase can make an empty body decrypt; saying the pass phrase is wrong would only make
    // the caller ask for another one.
    if (body.empty() || body.size() > static_cast<size_t>(INT_MAX) - 32) return Error("x509: invalid padding");

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // One block more than the body, since EVP_DecryptUpdate may in general write up to a block
    // beyond its input length. The size limit above keeps the lengths within int.
    std::string plain(body.size() + static_cast<size_t>(mode_info.block_size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int n1 = 0, n2 = 0;
    // Padding is switched off so that the final block comes out whole. The check below can then
    // report a bad filler as a pass phrase error, apart from failures of the cipher itself.
    if (!ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher, key.b.data(), reinterpret_cast<const unsigned char*>(iv->data()),
                            nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return openSslError("x509: decryption failed");
    }
    plain.resize(static_cast<size_t>(n1 + n2));

    // RFC 1423 filler: n bytes of value n, 1 <= n <= block size. Anything else means the key was wrong.
    size_t filler = static_cast<unsigned char>(plain.back());
    // With 8-byte blocks, 16 bytes ending in 03 03 03 leave 13, while a last byte of 0 or 9 is
    // refused at once. When the range test fails, the loop does not run, so the subtraction never
    // sees an oversized filler.
    bool good = filler >= 1 && filler <= static_cast<size_t>(mode_info.block_size) && filler <= plain.size();
    for (size_t i = plain.size() - (good ? filler : 0); good && i < plain.size(); ++i) {
        good = static_cast<unsigned char>(plain[i]) == filler;
    }
    if (!good) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Error(std::string(kIncorrectPassword), ErrorKind::kPassphrase);
    }
    plain.resize(plain.size() - filler);
    return plain;
}

std::uint64_t keyPairDecodeCount() { return decodes.load(std::memory_order_relaxed); }

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem, std::string_view passphrase) {
    // Counted before any work, so calls that fail are included.
    decodes.fetch_add(1, std::memory_order_relaxed);
    ErrorQueueGuard clear_queue;
    // Only the first well-formed block of the key text counts; whatever follows it is ignored.
    std::optional<PemBlock> key_block = PemScanner(key_pem).next();
    // The pass phrase plays no part without this header. After decryption the block keeps its
    // type, which the pairing still checks, and merely swaps its body for the plain one.
    if (key_block && key_block->header("DEK-Info") != nullptr) {
        Result<std::string> plain = decryptPemBlock(*key_block, passphrase);
        if (!plain) return plain.error();
        OPENSSL_cleanse(key_block->body.data(), key_block->body.size());
        key_block->headers.clear();
        key_block->body = std::move(*plain);
    }
    Result<KeyPair> pair = pairCertificateAndKey(cert_pem, key_block);
    // The pair holds a parsed key of its own, so the encoded bytes can be wiped here, whether the
    // pairing succeeded or not.
    if (key_block) OPENSSL_cleanse(key_block->body.data(), key_block->body.size());
    return pair;
}

namespace {

// Goes through DER because an X509 is tied to its library context when created. Passing the object
// from X509_new_ex to d2i_X509 makes it decode into that object and so keep the context.
X509Ptr copyCertificateInto(X509* cert, OSSL_LIB_CTX* library) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return nullptr;
    X509Ptr copy(X509_new_ex(library, nullptr));
    const unsigned char* p = der;
    X509* into = copy.get();
    if (copy && !d2i_X509(&into, &p, len)) copy.reset();
    OPENSSL_free(der);
    return copy;
}

// The PKCS#8 form is independent of any context; decoding it with the given library creates the
// new key there. Returns null when either step fails.
EvpPkeyPtr copyKeyInto(EVP_PKEY* key, OSSL_LIB_CTX* library) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(key));
    if (!info) return nullptr;
    return EvpPkeyPtr(EVP_PKCS82PKEY_ex(info.get(), library, nullptr));
}

}  // namespace

Result<KeyPair> copyKeyPairInto(const KeyPair& pair, OSSL_LIB_CTX* library) {
    X509Ptr leaf = copyCertificateInto(pair.leaf(), library);
    EvpPkeyPtr key = copyKeyInto(pair.privateKey(), library);
    X509StackPtr extra(sk_X509_new_null());
    if (!leaf || !key || !extra) return openSslError("x509: copying a key pair");
    for (int i = 0; i < sk_X509_num(pair.extraChain()); ++i) {
        X509Ptr cert = copyCertificateInto(sk_X509_value(pair.extraChain(), i), library);
        // As in pairCertificateAndKey, the stack takes over the pointer, so the release follows a
        // successful push.
        if (!cert || !sk_X509_push(extra.get(), cert.get())) return openSslError("x509: copying a key pair");
        cert.release();
    }
    return KeyPair(std::move(leaf), std::move(extra), std::move(key));
}

}  // namespace vextrolan

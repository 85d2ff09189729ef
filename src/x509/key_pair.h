// A certificate chain with its private key, decoded from PEM texts, and the legacy PEM encryption
// ("DEK-Info" headers) undone by our own code so that OpenSSL never prompts or decrypts by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "x509/openssl_ptr.h"
#include "x509/pem_blocks.h"

namespace vextrolan {

// The text of the error, of kind ErrorKind::kPassphrase, for a pass phrase that the block filler
// proves wrong; key loading reads the kind to decide whether to ask for another pass phrase.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// The chain of a certificate text, in its order, and the private key that belongs to the first
// certificate. Holds its own references; copies share the OpenSSL objects, which are only read.
// Hand it to SSL_CTX_use_cert_and_key(ctx, leaf(), privateKey(), extraChain(), 1) or
// SSL_use_cert_and_key(ssl, ...), which take references of their own.
class KeyPair {
public:
    KeyPair(X509Ptr leaf, X509StackPtr extra_chain, EvpPkeyPtr key);
    KeyPair(const KeyPair& other);
    KeyPair& operator=(const KeyPair& other);
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;

    X509* leaf() const { return leaf_.get(); }
    // The certificates after the first, in order; never null, possibly empty.
    STACK_OF(X509) * extraChain() const { return extra_.get(); }
    EVP_PKEY* privateKey() const { return key_.get(); }
    // The whole chain, leaf first (borrowed pointers).
    std::vector<X509*> chain() const;

private:
    X509Ptr leaf_;
    X509StackPtr extra_;
    EvpPkeyPtr key_;
};

// A copy of the pair whose certificates and key live in another library context: operations on it
// fetch their algorithms there and share no reference count with the original. The key goes
// through its PKCS#8 encoding, wiped afterwards.
Result<KeyPair> copyKeyPairInto(const KeyPair& pair, OSSL_LIB_CTX* library);

// Undoes the legacy encryption of a block with a "DEK-Info" header (DES-CBC, DES-EDE3-CBC,
// AES-128/192/256-CBC; key from the pass phrase and the IV's first 8 bytes by MD5 with one
// iteration; RFC 1423 filler removed) and returns the plain body.
Result<std::string> decryptPemBlock(const PemBlock& block, std::string_view passphrase);

// The certificate text's CERTIFICATE blocks paired with the first PEM block of the key text, that
// block decrypted first when it carries a "DEK-Info" header. The pass phrase is used byte for byte
// and only for such a block. Safe to call from many threads at once.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem, std::string_view passphrase);

// How many times X509KeyPair has run in this process, so tests can prove that each pair is decoded
// once and not again for every tunnel or connection.
std::uint64_t keyPairDecodeCount();

}  // namespace vextrolan

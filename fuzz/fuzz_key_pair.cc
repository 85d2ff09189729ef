// Key pair decoding with legacy PEM decryption, and the CA text test. The input is the certificate
// text, the key text and the pass phrase separated by NUL bytes.
#include <cstdint>
#include <string>

#include "x509/ca_pool.h"
#include "x509/key_pair.h"
#include "x509/pem_blocks.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t a = input.find('\0');
    std::string_view cert = input.substr(0, a);
    std::string_view key, pass;
    if (a != std::string_view::npos) {
        std::string_view rest = input.substr(a + 1);
        size_t b = rest.find('\0');
        key = rest.substr(0, b);
        if (b != std::string_view::npos) pass = rest.substr(b + 1);
    }
    (void)X509KeyPair(cert, key, pass);
    for (const PemBlock& block : decodePemBlocks(key)) {
        if (block.header("DEK-Info") != nullptr) (void)decryptPemBlock(block, pass);
    }
    (void)parseCACertificates(cert);
    return 0;
}

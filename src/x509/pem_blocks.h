// PEM blocks as text structure: type, headers and decoded body, read and written by OpenSSL's PEM
// codec. Nothing here decrypts; a block with "Proc-Type"/"DEK-Info" headers comes back as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x509/openssl_ptr.h"

namespace vextrolan {

struct PemHeader {
    std::string name;   // trimmed, case kept
    std::string value;  // trimmed
};

struct PemBlock {
    std::string type;  // "CERTIFICATE", "RSA PRIVATE KEY", ...
    std::vector<PemHeader> headers;
    std::string body;  // the base64-decoded bytes

    // The value of the first header named exactly so, or null.
    const std::string* header(std::string_view name) const;
};

// Reads the blocks of a text one at a time. Text around blocks is passed over, and so is a block that
// is not well formed (bad base64, mismatched END line): the scan goes on after it.
class PemScanner {
public:
    explicit PemScanner(std::string_view text);
    std::optional<PemBlock> next();

private:
    BioPtr bio_;
};

// Every well-formed block of the text, in order.
std::vector<PemBlock> decodePemBlocks(std::string_view text);

// The block as PEM text: BEGIN line, headers (with the blank line after them), base64 body, END line.
std::string encodePem(const PemBlock& block);

}  // namespace vextrolan

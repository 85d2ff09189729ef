#include "x509/pem_blocks.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace vextrolan {

namespace {

std::string_view trimBlanks(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// The header text OpenSSL hands back is the raw lines before the blank line; a line without ':' is
// not a header and is passed over.
std::vector<PemHeader> parseHeaders(std::string_view raw) {
    std::vector<PemHeader> out;
    while (!raw.empty()) {
        size_t nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.push_back(
            {std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1)))});
    }
    return out;
}

struct OpenSslString {
    char* p = nullptr;
    ~OpenSslString() { OPENSSL_free(p); }
};

struct OpenSslBytes {
    unsigned char* p = nullptr;
    ~OpenSslBytes() { OPENSSL_free(p); }
};

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
    for (const PemHeader& h : headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

PemScanner::PemScanner(std::string_view text) {
    // A memory BIO over the caller's bytes: nothing is copied, and each scanner has its own BIO, so
    // scans in different threads share nothing.
    if (text.size() <= static_cast<size_t>(INT_MAX)) {
        bio_.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }
}

std::optional<PemBlock> PemScanner::next() {
    ErrorQueueGuard clear_queue;
    if (!bio_) return std::nullopt;
    for (;;) {
        size_t before = BIO_ctrl_pending(bio_.get());
        OpenSslString name, header;
        OpenSslBytes data;
        long len = 0;
        if (PEM_read_bio(bio_.get(), &name.p, &header.p, &data.p, &len) == 1) {
            PemBlock block;
            block.type = name.p;
            block.headers = parseHeaders(header.p != nullptr ? header.p : "");
            if (len > 0) block.body.assign(reinterpret_cast<const char*>(data.p), static_cast<size_t>(len));
            return block;
        }
        // A failed block leaves the BIO after it; only the lack of any further BEGIN line ends the scan.
        unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
        if (BIO_ctrl_pending(bio_.get()) >= before) break;
    }
    bio_.reset();
    return std::nullopt;
}

std::vector<PemBlock> decodePemBlocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    PemScanner scanner(text);
    while (std::optional<PemBlock> b = scanner.next()) blocks.push_back(std::move(*b));
    return blocks;
}

std::string encodePem(const PemBlock& block) {
    ErrorQueueGuard clear_queue;
    std::string header;
    for (const PemHeader& h : block.headers) header += h.name + ": " + h.value + "\n";
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || block.body.size() > static_cast<size_t>(LONG_MAX)) return {};
    if (PEM_write_bio(bio.get(), block.type.c_str(), header.c_str(),
                      reinterpret_cast<const unsigned char*>(block.body.data()),
                      static_cast<long>(block.body.size())) <= 0) {
        return {};
    }
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem != nullptr ? std::string(mem->data, mem->length) : std::string();
}

}  // namespace vextrolan

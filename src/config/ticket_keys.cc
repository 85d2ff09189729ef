/*
 * Reads session-ticket key files in two forms and writes the base64 one. decodeTicketKeys picks
 * the form from the bytes: text made up only of base64 characters, '=' and blanks goes line by
 * line through decodeLines and appendLine, and other content is copied as raw records.
 * encodeTicketKeys produces lines that the same path reads back. Scratch buffers and partial
 * results hold key bytes, so they are wiped before an early return.
 */
#include "config/ticket_keys.h"

#include <array>
#include <cstdint>
#include <string>

#include "common/secret_text.h"

namespace vextrolan {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'A' gives 0, '/' gives 63, and -1 marks a byte outside the alphabet,
// '=' included. The index must go through unsigned char, since a plain char may be negative.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line's record, appended to out; false unless the line is the padded base64 form of exactly
// one record.
bool appendLine(std::string_view line, std::string& out) {
    // 80 bytes need 27 groups of three, so a line has 108 characters; the groups hold 81 bytes,
    // which leaves one '=' of padding.
    constexpr std::size_t kLineSize = (kTicketKeySize + 2) / 3 * 4;
    constexpr std::size_t kPadding = kLineSize / 4 * 3 - kTicketKeySize;
    if (line.size() != kLineSize || line.substr(kLineSize - kPadding) != std::string(kPadding, '=')) return false;
    std::string bytes = heapString(kLineSize / 4 * 3);
    for (std::size_t i = 0; i < kLineSize; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = line[i + k];
            // '=' stands for zero bits only in the final padding; anywhere earlier the table gives
            // -1 and the line is refused.
            const bool padding = c == '=' && i + k >= kLineSize - kPadding;
            const std::int8_t value = padding ? 0 : kValues[static_cast<unsigned char>(c)];
            if (value < 0) {
                wipeString(bytes);
                return false;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<char>(group >> 16));
        bytes.push_back(static_cast<char>(group >> 8));
        bytes.push_back(static_cast<char>(group));
    }
    // The 81st byte comes from the padding and is cut off here.
    appendWiping(out, std::string_view(bytes).substr(0, kTicketKeySize));
    wipeString(bytes);
    return true;
}

// The base64 form: every line that is not blank holds one record.
Result<std::string> decodeLines(std::string_view text) {
    std::string out = heapString(text.size());
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its '\n'; an empty rest then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!appendLine(line, out)) {
            wipeString(out);
            return Error("line " + std::to_string(line_no) + " is not the base64 form of an 80-byte key");
        }
    }
    return out;
}

// Empty or blank text passes as lines too, and ends as "holds no key" in decodeTicketKeys. 80
// random raw bytes practically always contain one that fails here.
bool looksLikeLines(std::string_view text) {
    for (char c : text) {
        if (c != '\n' && c != '=' && !isSpace(c) && kValues[static_cast<unsigned char>(c)] < 0) return false;
    }
    return true;
}

}  // namespace

Result<std::string> decodeTicketKeys(std::string_view text) {
    if (!looksLikeLines(text) && text.size() % kTicketKeySize != 0) {
        return Error("the file is " + std::to_string(text.size()) +
                     " bytes long, neither 80-byte keys nor their base64 lines");
    }
    Result<std::string> records = looksLikeLines(text) ? decodeLines(text) : Result<std::string>(heapCopy(text));
    if (records && records->empty()) return Error("the file holds no key");
    return records;
}

std::string encodeTicketKeys(std::string_view records) {
    std::string out = heapString(records.size() / kTicketKeySize * ((kTicketKeySize + 2) / 3 * 4 + 1));
    // A trailing piece shorter than a record is not written.
    for (std::size_t at = 0; at + kTicketKeySize <= records.size(); at += kTicketKeySize) {
        const std::string_view record = records.substr(at, kTicketKeySize);
        for (std::size_t i = 0; i < record.size(); i += 3) {
            // Reads zero past the record's end: the last group starts at byte 78 and has only two
            // bytes, so its fourth character becomes '='.
            const auto byte = [&record](std::size_t at) -> std::uint32_t {
                return at < record.size() ? static_cast<unsigned char>(record[at]) : 0;
            };
            const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
            out.push_back(kAlphabet[group >> 18 & 63]);
            out.push_back(kAlphabet[group >> 12 & 63]);
            out.push_back(i + 1 < record.size() ? kAlphabet[group >> 6 & 63] : '=');
            out.push_back(i + 2 < record.size() ? kAlphabet[group & 63] : '=');
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace vextrolan

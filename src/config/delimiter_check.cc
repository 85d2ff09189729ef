/*
 * Compares the first character of a piece with the last one of the text it will follow, both
 * trimmed of outer space, and refuses pairs that cannot stand together. No state is kept between
 * calls and nesting is not tracked, so passing does not prove the JSON valid.
 */
#include "config/delimiter_check.h"

#include <cctype>

#include "common/printf_format.h"
#include "common/text.h"

namespace vextrolan {

namespace {

// Whether the text ends with a literal true, false or null, in any case. Only the last five bytes
// are looked at, so a bare "true" or "null" with nothing before it does not count.
bool endsWithWord(std::string_view a) {
    if (a.size() < 5) return false;
    std::string last5;
    for (char c : a.substr(a.size() - 5)) last5 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view tail(last5);
    // The four-letter words are compared from the second byte, so ":true" matches.
    return tail == "false" || tail.substr(1) == "true" || tail.substr(1) == "null";
}

bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The format must take the line first and the file name second.
Error lineError(const char* format, const std::string& filename, int line) {
    return Error(formatText(format, {std::int64_t{line}, filename}), SourcePlace{filename, line});
}

}  // namespace

Status checkJsonError(std::string_view built, std::string_view piece, const std::string& filename, int line) {
    std::string_view p = trimUnicodeSpace(piece);
    if (p.empty()) return std::nullopt;
    std::string_view a = trimUnicodeSpace(built);
    char last = a.empty() ? '\0' : a.back();
    bool digit = last >= '0' && last <= '9';

    switch (p.front()) {
        case '"':
            if (a.empty() || isOneOf(last, ",:[{")) return std::nullopt;
            return lineError("Invalid quotatine mark (\") in line %d of file %s", filename, line);
        case ',':
            // A comma needs a finished value before it: after "[1," the last character is a comma,
            // so another is refused.
            if (a.empty() || digit || isOneOf(last, "\"]}") || endsWithWord(a)) return std::nullopt;
            return lineError("Invalid comma (,) in line %d of file %s", filename, line);
        // The one delimiter that is refused when nothing stands before it.
        case ':':
            if (!a.empty() && last == '"') return std::nullopt;
            return lineError("Invalid colon (:) in line %d of file %s", filename, line);
        case '{':
        case '[':
            if (a.empty() || isOneOf(last, ",:[")) return std::nullopt;
            return lineError("Invalid left delimiter ({[) in line %d of file %s", filename, line);
        case '}':
        case ']':
            // Opening brackets are allowed here for empty containers; a comma is not, so "[1,"
            // followed by "]" is refused.
            if (a.empty() || digit || isOneOf(last, "\"[]{}") || endsWithWord(a)) return std::nullopt;
            return lineError("Invalid right delimiter (}]) in line %d of file %s", filename, line);
        default: return std::nullopt;
    }
}

}  // namespace vextrolan

/*
 * Trims and lower-cases UTF-8 text one decoded character at a time. Both public functions walk
 * forward with decodeAt, whose length is at least 1, so the walk also moves on over bytes it
 * reports as kInvalid. Such bytes count as non-blank when trimming and are copied unchanged when
 * lower-casing.
 */
#include "config/text_fold.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace vextrolan {

namespace {

// Lies above U+10FFFF, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// One character at s[i]: its code point (kInvalid for a byte that starts no valid sequence) and its
// length in bytes.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text is given up one byte at a time, so decoding starts
    // afresh at the very next byte.
    if (len == 0 || i + len > s.size()) return {kInvalid, 1};
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four. For C2 A0 this gives 2, and the loop makes it 2 << 6 | 0x20 = 0xA0.
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {kInvalid, 1};
    }
    return {cp, len};
}

// The reverse of decodeAt for valid code points: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 |
// 0x29).
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The C library's Unicode tables, independent of the process's own locale setting.
locale_t unicodeLocale() {
    // Created once, on first use, and kept for the life of the process. If creation fails, the
    // null handle is kept as well and toLower sees it on each call.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::string trimSpace(std::string_view s) {
    // With begin at the size and end at 0, text that is blank throughout or empty fails the final
    // begin < end test and gives "". For " a b " they become 1 and 4, which keeps the inner blank.
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = decodeAt(s, i);
        if (cp == kInvalid || !isSpace(cp)) {
            if (begin == s.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = unicodeLocale();
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = decodeAt(s, i);
        if (cp == kInvalid) {
            out += s[i];
        } else if (cp < 0x80) {
            // ASCII is folded without the locale, so it works even when the locale could not be
            // created; other characters then stay as they are.
            out += cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp);
        } else if (loc == static_cast<locale_t>(0)) {
            out += s.substr(i, len);
        } else {
            encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
        }
        i += len;
    }
    return out;
}

}  // namespace vextrolan

#include "common/text.h"

#include <algorithm>

#include <locale.h>
#include <wctype.h>

namespace vextrolan {

namespace {

// A fixed list of ranges, so trimming does not depend on any locale being available.
bool isSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The C library's Unicode tables, independent of the process's own locale setting.
locale_t unicodeLocale() {
    // Created on first use and kept for the life of the process. A failed newlocale leaves it
    // null, which mapCodePoints checks for.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Each character through fn (ASCII letters lowered without it); bytes that are not UTF-8, and
// everything when the C library has no Unicode tables, are kept as they are.
template <typename Fn>
std::string mapCodePoints(std::string_view s, Fn fn) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = unicodeLocale();
    // The step is the decoded length, which is at least 1, so the loop advances even over
    // malformed bytes.
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = decodeUtf8At(s, i);
        if (cp == kInvalidCodePoint) {
            out += s[i];
        } else if (cp < 0x80) {
            out += cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp);
        } else if (loc == static_cast<locale_t>(0)) {
            out += s.substr(i, len);
        } else {
            appendUtf8(fn(static_cast<char32_t>(cp), loc), out);
        }
        i += len;
    }
    return out;
}

}  // namespace

// The index i must be below s.size(), as the first byte is read unchecked. For E2 82 AC, len is 3
// and the mask 0x0F leaves 2; adding six bits at a time gives 0x82 and then 0x20AC.
std::pair<char32_t, size_t> decodeUtf8At(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character and get length 0. C0 and C1
    // could only begin overlong forms.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {kInvalidCodePoint, 1};
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {kInvalidCodePoint, 1};
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {kInvalidCodePoint, 1};
    }
    return {cp, len};
}

// Picks the shortest form for the value: U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29). The
// value is not validated here.
void appendUtf8(char32_t cp, std::string& out) {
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

std::string_view trimUnicodeSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        auto c = static_cast<unsigned char>(s[b]);
        if (c < 0x80) {
            if (!isSpace(c)) break;
            ++b;
            continue;
        }
        // Decoding sees only the bytes before e, so a character is never completed from beyond the
        // range being trimmed.
        auto [cp, len] = decodeUtf8At(s.substr(0, e), b);
        if (cp == kInvalidCodePoint || !isSpace(cp)) break;
        b += len;
    }
    while (e > b) {
        auto c = static_cast<unsigned char>(s[e - 1]);
        if (c < 0x80) {
            if (!isSpace(c)) break;
            --e;
            continue;
        }
        // The last character starts at the nearest byte before e that is not a continuation byte;
        // lead bytes are never continuation bytes, so this finds what a forward decode would.
        size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [cp, len] = decodeUtf8At(s.substr(0, e), start);
        // The character must end exactly at e. In E3 80 80 80 the walk back finds a valid U+3000
        // of three bytes, but a stray byte follows it, so trimming stops.
        if (cp == kInvalidCodePoint || start + len != e || !isSpace(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string lowerUnicode(std::string_view s) {
    return mapCodePoints(
        s, [](char32_t cp, locale_t loc) { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)); });
}

namespace {

// Where simple case folding differs from the C library's lower-case mapping.
char32_t foldOne(char32_t cp, locale_t loc) {
    // Looked up before the C library mapping, so variants meet at one form: U+03C2 folds to
    // U+03C3, which is also the lower case of capital sigma.
    switch (cp) {
        case 0x00B5: return 0x03BC;
        case 0x017F: return 0x0073;
        case 0x0130: return 0x0130;  // folds only in the full and Turkic forms
        case 0x0345: return 0x03B9;
        case 0x03C2: return 0x03C3;
        case 0x03D0: return 0x03B2;
        case 0x03D1: return 0x03B8;
        case 0x03D5: return 0x03C6;
        case 0x03D6: return 0x03C0;
        case 0x03F0: return 0x03BA;
        case 0x03F1: return 0x03C1;
        case 0x03F5: return 0x03B5;
        case 0x1E9B: return 0x1E61;
        case 0x1FBE: return 0x03B9;
        case 0x1C80: return 0x0432;
        case 0x1C81: return 0x0434;
        case 0x1C82: return 0x043E;
        case 0x1C83: return 0x0441;
        case 0x1C84:
        case 0x1C85: return 0x0442;
        case 0x1C86: return 0x044A;
        case 0x1C87: return 0x0463;
        case 0x1C88: return 0xA64B;
        default: break;
    }
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    // Cherokee folds to its capital letters, the opposite of lower-casing.
    if (lower >= 0xAB70 && lower <= 0xABBF) return lower - 0xAB70 + 0x13A0;
    // These six small letters lie 8 above their capitals: U+13F8 becomes U+13F0.
    if (lower >= 0x13F8 && lower <= 0x13FD) return lower - 8;
    return lower;
}

}  // namespace

std::string foldCase(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    // Pure ASCII needs no decoding or locale, and lowerAscii gives the same result as the full
    // mapping would.
    if (i == s.size()) return lowerAscii(s);
    return mapCodePoints(s, foldOne);
}

std::size_t editDistance(std::string_view a, std::string_view b) {
    // Three rows of the table: a swap looks two rows back.
    std::vector<std::size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        before.swap(above);
        above.swap(row);
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
    }
    return row[b.size()];
}

// The separator must not be empty, since start would then never advance. Empty pieces are kept:
// ",a," split on "," gives "", "a" and "".
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) break;
        parts.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    // The rest after the last separator is added even when empty, so the result has at least one
    // part.
    parts.push_back(s.substr(start));
    return parts;
}

}  // namespace vextrolan

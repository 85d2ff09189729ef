// Text helpers shared by every layer. Names say which white space and which case folding they mean:
// the configuration's words and names follow Unicode, the line-based preprocessor's markers follow
// ASCII.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrolan {

inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// Without ASCII white space at both ends; a view into s, cheap enough for every configuration line.
inline std::string_view trimAsciiSpace(std::string_view s) {
    size_t b = s.find_first_not_of(kAsciiSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kAsciiSpace);
    return s.substr(b, e - b + 1);
}

// Without the Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at both ends; a view into s. Bytes that are not UTF-8 are kept as
// they are. Only the ends are looked at, and ASCII bytes are not decoded, so it is as cheap as the
// ASCII form on the text the configuration reader trims once per line.
std::string_view trimUnicodeSpace(std::string_view s);

// A..Z to a..z; every other byte as it is.
std::string lowerAscii(std::string_view s);

// Every character in its lower-case form (simple case mapping); bytes that are not UTF-8 are kept.
std::string lowerUnicode(std::string_view s);

// Unicode simple case folding, for comparing texts without regard to case: the lower-case form,
// except where folding differs from it (U+017F and U+212A fold to "s" and "k", U+00B5 to mu, final
// sigma to sigma, U+0130 stays as it is, ...). ASCII text takes a fast path; bytes that are not
// UTF-8 are kept.
std::string foldCase(std::string_view s);

// The optimal-string-alignment distance between the two byte strings: insertions, deletions,
// substitutions and swaps of two adjacent bytes ("tsl" is one edit from "tls"), no byte edited twice.
std::size_t editDistance(std::string_view a, std::string_view b);

// The parts between the separators, empty ones included: "a,,b" gives "a", "", "b".
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep);

// The code point kInvalidCodePoint stands for a byte that starts no valid UTF-8 sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// One character at s[i]: its code point (kInvalidCodePoint for a byte that starts no valid
// sequence: overlong forms, surrogates and values past U+10FFFF included) and its length in bytes.
std::pair<char32_t, size_t> decodeUtf8At(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point up to U+10FFFF.
void appendUtf8(char32_t cp, std::string& out);

}  // namespace vextrolan

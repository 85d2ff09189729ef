// Unicode white-space trimming and lower-casing of UTF-8 text, for configured words and names.
#pragma once

#include <string>
#include <string_view>

namespace vextrolan {

// Without the Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at both ends. Bytes that are not UTF-8 are kept as they are.
std::string trimSpace(std::string_view s);

// Every character in its lower-case form (simple case mapping); bytes that are not UTF-8 are kept.
std::string toLower(std::string_view s);

}  // namespace vextrolan

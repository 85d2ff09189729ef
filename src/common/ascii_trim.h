// Trimming of ASCII white space on views: cheap enough to run on every configuration line against
// the whole text built before it.
#pragma once

#include <string_view>

namespace vextrolan {

inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

inline std::string_view trimAsciiSpace(std::string_view s) {
    size_t b = s.find_first_not_of(kAsciiSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kAsciiSpace);
    return s.substr(b, e - b + 1);
}

}  // namespace vextrolan

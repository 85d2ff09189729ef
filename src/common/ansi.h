// Terminal colours: the one place that knows the escape sequence, so callers name a colour and never
// splice codes into texts of their own.
#pragma once

#include <string>
#include <string_view>

namespace vextrolan {

// "\x1b[<code>m": select graphic rendition with the given parameter list ("0" resets).
inline std::string sgr(std::string_view code) {
    std::string s = "\x1b[";
    s += code;
    s += 'm';
    return s;
}

// The text in the colour, then a full reset.
inline std::string painted(std::string_view code, std::string_view text) {
    return sgr(code) + std::string(text) + sgr("0");
}

}  // namespace vextrolan

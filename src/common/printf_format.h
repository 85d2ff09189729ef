// printf-style formats filled from a typed argument list, so a format never reads past its arguments
// and no text that came from outside is ever used as a format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vextrolan {

using FormatArg = std::variant<std::string, std::int64_t>;
using FormatArgs = std::initializer_list<FormatArg>;

// What a filled-in value is wrapped in, per directive: used by the coloured console output, so that
// colours are applied while filling and never spliced into the format.
struct ValueColours {
    std::string text;     // before a %s value
    std::string integer;  // before a %d value
    std::string plain;    // before a %v value
    std::string resume;   // after any of them
};

// Directives: %s (text), %d (integer), %c (integer as one byte), %v (either, in its plain form), %%.
// A directive without a fitting argument is written as "%!<verb>(MISSING)"; a text given to %d as
// "%!d(string=<text>)"; surplus arguments are ignored.
std::string formatText(std::string_view format, std::span<const FormatArg> args, const ValueColours* colours = nullptr);
inline std::string formatText(std::string_view format, FormatArgs args) {
    return formatText(format, std::span<const FormatArg>(args.begin(), args.size()));
}

}  // namespace vextrolan

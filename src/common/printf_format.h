// printf-style formats filled from a typed argument list, so a format never reads past its arguments
// and no text that came from outside is ever used as a format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vextrolan {

using FormatArg = std::variant<std::string, std::int64_t>;
using FormatArgs = std::initializer_list<FormatArg>;

// Directives: %s (text), %d (integer), %c (integer as one byte), %v (either, in its plain form), %%.
// A directive without a fitting argument is written as "%!<verb>(MISSING)"; a text given to %d as
// "%!d(string=<text>)"; surplus arguments are ignored.
std::string formatText(std::string_view format, FormatArgs args);

}  // namespace vextrolan

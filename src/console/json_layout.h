// Terminal layout of the JSON writer's indented text: every line classified by its text, string
// values wrapped within a width, coloured with SGR sequences or plain.
#pragma once

#include <string>
#include <string_view>

namespace vextrolan {

// key_colour is the SGR parameter string for keys, empty for the default blue.
std::string ColorJSON(std::string_view text, std::string_view key_colour, int width);
std::string PlainJSON(std::string_view text, int width);

// Wraps a string value whose opening quote stands at key_column so that no line passes width; each
// wrapped line ends with a blank and the marker. A width of 0, or one too narrow for the column,
// leaves the text unwrapped.
std::string multiLines(std::string_view text, int key_column, int width, std::string_view marker);

// Undoes the writer's \u0026, \u003c and \u003e escapes (lowercase hex only).
std::string decodeEscapeText(std::string_view text);

}  // namespace vextrolan

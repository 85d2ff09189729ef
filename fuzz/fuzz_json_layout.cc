// The terminal layout of JSON text, plain and coloured, and the wrapping of long strings, over
// arbitrary text, key columns and widths.
#include <cstdint>
#include <string>

#include "console/json_layout.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int width = data[0];
    int key_column = static_cast<int8_t>(data[1]);
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)ColorJSON(text, "", width);
    (void)PlainJSON(text, width);
    (void)multiLines(text, key_column, width, "");
    (void)decodeEscapeText(text);
    return 0;
}

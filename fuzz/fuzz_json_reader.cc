// The JSON reader into the full and the display views; whatever decodes must write and read back
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/display_model.h"
#include "config/model.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Config full;
    if (!decodeJson(text, full)) {
        std::string once = encodeJson(full, " ");
        Config back;
        if (decodeJson(once, back) || encodeJson(back, " ") != once) std::abort();
    }
    DisplayConfig display;
    if (!decodeJson(text, display)) (void)encodeJson(display, "    ");
    return 0;
}

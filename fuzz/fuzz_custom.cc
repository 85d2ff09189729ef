// The custom TLS settings string: any text either applies or fails with one of its messages.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tls/custom.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    TLSSettings settings;
    Status err = applyCustom(text, settings);
    if (err && err->text.rfind("Invalid custom setting: \"", 0) != 0 &&
        err->text.rfind("Unknown custom setting: \"", 0) != 0) {
        std::abort();
    }
    return 0;
}

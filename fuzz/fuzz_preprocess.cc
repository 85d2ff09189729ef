// The preprocessor with its delimiter checks. The input holds up to four files separated by a NUL
// byte: /fuzz/main.json, then /fuzz/1.json ... /fuzz/3.json, which include lines can name.
#include <cstdint>
#include <string>

#include "config/model.h"
#include "config/preprocess.h"
#include "memory_files.h"

using namespace vextrolan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    auto& files = fuzz::memoryFiles();
    files.clear();
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        std::string name = i == 0 ? "/fuzz/main.json" : "/fuzz/" + std::to_string(i) + ".json";
        files[name] = input.substr(start, end - start);
        if (end == input.size()) break;
        start = end + 1;
    }
    Result<std::string> json = PreprocessJson(files["/fuzz/main.json"], "/fuzz/main.json");
    if (json) {
        Config c;
        (void)decodeJson(*json, c);
    }
    return 0;
}

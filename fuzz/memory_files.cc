// Stands in for common/files.cc in the fuzz build, so that an include of a device or a FIFO can
// never hang the fuzzer.
#include "memory_files.h"

#include <cerrno>

#include "common/files.h"

namespace vextrolan {

namespace fuzz {
std::map<std::string, std::string>& memoryFiles() {
    static std::map<std::string, std::string> files;
    return files;
}
}  // namespace fuzz

Result<std::string> readWholeFile(const std::string& path) {
    auto it = fuzz::memoryFiles().find(path);
    if (it == fuzz::memoryFiles().end()) return systemError("open", path, ENOENT);
    return it->second;
}

Status checkIsFile(const std::string& path) {
    if (path == "/fuzz") return Error(path + " isn't a file");
    if (fuzz::memoryFiles().count(path) == 0) return systemError("stat", path, ENOENT);
    return std::nullopt;
}

}  // namespace vextrolan

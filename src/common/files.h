// Whole-file reading and file status, with the system's errors kept for the callers that test them.
#pragma once

#include <string>

#include "common/error.h"

namespace vextrolan {

Result<std::string> readWholeFile(const std::string& path);

// Status of a path that must be a file: the system's stat error unchanged, or "<path> isn't a file"
// for a directory.
Status checkIsFile(const std::string& path);

}  // namespace vextrolan

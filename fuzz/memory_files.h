// In-memory files for the fuzz targets: includes resolve against this map only.
#pragma once

#include <map>
#include <string>

namespace vextrolan::fuzz {

std::map<std::string, std::string>& memoryFiles();

}  // namespace vextrolan::fuzz

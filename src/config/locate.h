// Finding and reading the configuration file.
#pragma once

#include <string>
#include <vector>

#include "config/near_miss.h"

namespace vextrolan {

// The path that was read: the --config value as given, or the default candidate found.
extern std::string configPath;

// The absolute name the configuration was read under, and the keys in it that no record knows.
extern std::string configFile;
extern std::vector<UnknownKey> unknownKeys;

// Reads the configuration into globalConfig from config_path (the --config value; empty for none) or
// the default search, or ends the process.
void readConfig(const std::string& config_path);

}  // namespace vextrolan

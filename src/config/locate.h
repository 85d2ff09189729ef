// Finding and reading the configuration file.
#pragma once

#include <string>

namespace vextrolan {

// The path that was read: the --config value as given, or the default candidate found.
extern std::string configPath;

// Reads the configuration into globalConfig from config_path (the --config value; empty for none) or
// the default search, or ends the process.
void readConfig(const std::string& config_path);

}  // namespace vextrolan

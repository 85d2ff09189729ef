// The version banner and the usage screen.
#pragma once

#include <string>

#include "common/version.h"

namespace vextrolan {

// The line that names the program, its version and build; the banner is that line between blank lines.
std::string versionLine(bool mono);
std::string versionBanner(bool mono);
void showVersion();
void showUsage();

}  // namespace vextrolan

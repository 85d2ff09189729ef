// A reload of the running daemon on a hang-up: the configuration file read again with its includes
// and every file it names, through the same reader, loader and plan as at start, all of it made
// before anything changes. A problem leaves the running configuration as it was and is printed as a
// warning at its FILE:LINE, as the check would name it; the process goes on either way.
#pragma once

#include <string>

#include "services/runtime.h"

namespace vextrolan {

// path: the configuration file the process started from, absolute.
void reloadConfiguration(Daemon& daemon, const std::string& path);

}  // namespace vextrolan

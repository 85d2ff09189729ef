// Handing the configuration to a background copy that runs under the configured user and group.
#pragma once

#include <string>

#include "common/error.h"

namespace vextrolan {

// Defaults the user, resolves the ids and serialises globalConfig; ends the process on failure.
// A foreground run does this too, without using the result.
struct LaunchPlan {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string serialised;
};
LaunchPlan prepareLaunch();

// Writes the hand-over file and starts the background copy; ends the process on failure.
void launchDaemon(const LaunchPlan& plan);

// Removes the file when it lies in the temporary directory; anything else is left alone.
Status DeleteTempFiles(const std::string& path);

}  // namespace vextrolan

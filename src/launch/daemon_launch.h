// Handing the configuration to a background copy that runs under the configured user and group.
#pragma once

#include <string>

#include "common/error.h"
#include "common/temp_files.h"
#include "common/user_ids.h"

namespace vextrolan {

struct LaunchPlan {
    UserIds ids;
    std::string serialised;
    // The two options that shape the copy's output, forwarded to it.
    bool mono = false;
    bool show_pid = false;
    // The configuration file that was read, which the copy reads again on a reload.
    std::string original;
};

// Defaults the user to the invoking one, resolves the ids and serialises globalConfig; ends the
// process on failure. A foreground run does this too, without using the result.
LaunchPlan prepareLaunch(bool mono, bool show_pid);

// Overwrites the serialised text, pass phrases and keys included, once nothing needs it any more.
void wipeSerialised(LaunchPlan& plan);

// Writes the hand-over file and starts the background copy without waiting for it; ends the process
// on failure, after removing the file.
void launchDaemon(const LaunchPlan& plan);

}  // namespace vextrolan

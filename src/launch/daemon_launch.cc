#include "launch/daemon_launch.h"

#include "common/status.h"

namespace vextrolan {

// Placeholders until the background launch exists.
LaunchPlan prepareLaunch() { return {}; }

void launchDaemon(const LaunchPlan&) {
    abortWith(kLaunch, "Starting a background copy is not implemented yet; use --foreground.");
}

Status DeleteTempFiles(const std::string&) { return std::nullopt; }

}  // namespace vextrolan

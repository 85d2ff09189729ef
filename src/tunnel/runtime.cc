#include "tunnel/runtime.h"

#include "common/process_exit.h"
#include "common/status.h"

namespace vextrolan {

void runDaemon() {
    abortWith(kLaunch, "Running tunnels is not implemented yet.");
}

}  // namespace vextrolan

// Running the tunnels until a terminating signal.
#pragma once

namespace vextrolan {

// Never returns: ends the process on a signal (0), when no tunnel listens (4) or on invalid TLS
// settings (2).
[[noreturn]] void runDaemon();

}  // namespace vextrolan

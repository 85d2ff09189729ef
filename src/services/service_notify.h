// Telling a service manager (systemd's Type=notify) that the tunnels are up, and that they are
// stopping: one datagram to the AF_UNIX socket named in NOTIFY_SOCKET, nothing when it is unset.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// Sends the state text ("READY=1", "STOPPING=1") to the socket of NOTIFY_SOCKET: a path, or an
// abstract name after '@'. No value when it is unset or empty, or the datagram left.
Status notifyServiceManager(std::string_view state);

// The same, with a warning when the datagram cannot leave.
void notifyOrWarn(std::string_view state);

// Sends "READY=1", and "STATUS=" with the status when one is given, in one datagram, with a warning
// when it cannot leave. The runtime calls it once every tunnel has tried to listen and some listen,
// or at the start when there are none.
void notifyReady(std::string_view status = {});

}  // namespace vextrolan

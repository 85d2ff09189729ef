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

// Readiness comes once every tunnel has tried to listen and some listen (or there are none). The
// runtime says how many will try, before any can, and reports each attempt after activeTunnels
// counts it.
void expectListenAttempts(std::size_t tunnels);
void listenAttempted();

}  // namespace vextrolan

// Why a dial failed, for the counters, from the error the dial returns.
#pragma once

#include "common/error.h"
#include "metrics/counters.h"

namespace vextrolan {

// A TCP failure names the address ("dial tcp host:port: ..."); anything else came from the TLS
// handshake on the connected socket.
DialFailure dialFailureOf(const Error& error);

}  // namespace vextrolan

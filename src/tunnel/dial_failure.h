// Why a dial failed, for the counters, from the kind of the error the dial returns.
#pragma once

#include "common/error.h"
#include "metrics/counters.h"

namespace vextrolan {

// Every failure of the TLS step (its set-up, handshake, verification or pinning) is a TLS failure; a
// kind the counters have no label for is "other".
DialFailure dialFailureOf(const Error& error);

}  // namespace vextrolan

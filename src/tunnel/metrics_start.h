// The metrics endpoint's start: the counters of every tunnel, the certificate expiry series and the
// listener, before the tunnels start; nothing at all when the configuration has no "metrics" key.
#pragma once

#include <vector>

#include "config/model.h"

namespace vextrolan {

class ContextPool;

// Ends the process with status 2 when the "metrics" key holds an invalid value.
void checkMetricsSettings(const Config& config);

// Aborts with status 2 on invalid settings and with status 4 when the endpoint cannot listen.
void startMetrics(const Config& config, const std::vector<Tunnel>& tunnels, ContextPool& pool);

}  // namespace vextrolan

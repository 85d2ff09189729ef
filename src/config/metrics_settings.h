// The metrics endpoint's settings, checked before anything listens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/model.h"

namespace vextrolan {

struct MetricsEndpoint {
    std::string host;     // as written; empty listens on every local address
    std::uint16_t port = 0;
};

// No value when the configuration has no "metrics" key; otherwise the endpoint, or the error that
// names the invalid value. A scraper must be told where to look, so the port cannot be left to the
// system.
Result<std::optional<MetricsEndpoint>> metricsEndpoint(const Config& config);

}  // namespace vextrolan

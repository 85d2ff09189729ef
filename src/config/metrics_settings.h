// The metrics endpoint's settings, checked before anything listens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/model.h"

namespace vextrolan {

struct MetricsEndpoint {
    // As written; empty listens on every local address. Unset (no "address") listens on the loopback
    // addresses only, since the scrape names every tunnel's addresses and certificates.
    std::optional<std::string> host;
    std::uint16_t port = 0;
};

// No value when the configuration has no "metrics" key; otherwise the endpoint, or the error that
// names the invalid value. A scraper must be told where to look, so the port cannot be left to the
// system.
Result<std::optional<MetricsEndpoint>> metricsEndpoint(const Config& config);

}  // namespace vextrolan

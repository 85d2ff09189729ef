// The metrics endpoint's start: the counters of every tunnel, the certificate expiry series and the
// listener, before the tunnels start; nothing at all when the configuration has no "metrics" key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/metrics_settings.h"
#include "metrics/http_server.h"
#include "net/stream.h"

#include "config/model.h"

namespace vextrolan {

class ContextPool;

// Ends the process with status 2 when the "metrics" key holds an invalid value.
void checkMetricsSettings(const Config& config);

// A reload's outcome for the scrape: counted, and on success the expiry series follow the new
// configuration's certificates. Nothing without an endpoint.
void metricsReloaded(bool success, const std::vector<Tunnel>& tunnels);

// Where the endpoint listens, for messages: the address as written, or both loopback addresses.
std::string metricsAddress(const MetricsEndpoint& endpoint);

// A reload that moves the endpoint: the new listener, opened before anything changes.
struct MetricsMove {
    std::vector<std::shared_ptr<Acceptor>> acceptors;
    MetricsEndpoint endpoint;
};
// No value when the endpoint stays where it is (or none runs); the error when the new address
// cannot listen.
Result<std::optional<MetricsMove>> prepareMetricsMove(const std::optional<MetricsEndpoint>& wanted);
// Whether an endpoint was started.
bool metricsRunning();
// Scrapers are served at the new address from now on, no longer at the old one.
void applyMetricsMove(MetricsMove move);

// Aborts with status 2 on invalid settings and with status 4 when the endpoint cannot listen.
// ready answers /ready for as long as the process runs.
void startMetrics(const Config& config, const std::vector<Tunnel>& tunnels, ContextPool& pool, ReadinessCheck ready);

}  // namespace vextrolan

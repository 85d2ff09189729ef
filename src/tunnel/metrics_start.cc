#include "tunnel/metrics_start.h"

#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>

#include "common/status.h"
#include "config/metrics_settings.h"
#include "console/usage.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/http_server.h"
#include "tunnel/address.h"
#include "tunnel/engine.h"
#include "tunnel/runtime.h"
#include "x509/cert_facts.h"

// g++ 12 matches Asio's coroutine frame operator delete against the aligned_alloc inside its
// operator new and warns, though the two are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vextrolan {

namespace {

MetricsEndpoint endpointOrAbort(const Config& config, bool& configured) {
    Result<std::optional<MetricsEndpoint>> endpoint = metricsEndpoint(config);
    if (!endpoint) abortWithError(endpoint.error(), kFiles, "The metrics settings are invalid.");
    configured = endpoint->has_value();
    return configured ? **endpoint : MetricsEndpoint{};
}

// The same rules as a tunnel's listener. Runs before the event loops, so a name is resolved in place.
Result<Acceptor> openEndpoint(asio::io_context& context, const MetricsEndpoint& endpoint, const std::string& address) {
    return openListenerNow(context.get_executor(), endpoint.host, endpoint.port, address);
}

void addExpiry(std::vector<CertificateExpiry>& out, const std::string& tunnel, const char* side,
               const OptList<CertKeyPair>& certs) {
    if (!certs) return;
    for (const CertKeyPair& pair : *certs) {
        Result<CertificateFacts> facts = leafCertificateFacts(pair.CertPem);
        if (!facts) continue;  // the tunnel's own start reports an unusable certificate
        // One series per label set: the first to expire is the one an alert must see.
        bool merged = false;
        for (CertificateExpiry& e : out) {
            if (e.tunnel == tunnel && e.side == side && e.subject == facts->subject) {
                e.not_after = std::min(e.not_after, facts->not_after);
                merged = true;
            }
        }
        if (!merged) out.push_back(CertificateExpiry{tunnel, side, facts->subject, facts->not_after});
    }
}

}  // namespace

void checkMetricsSettings(const Config& config) {
    bool configured = false;
    endpointOrAbort(config, configured);
}

void startMetrics(const Config& config, const std::vector<Tunnel>& tunnels, ContextPool& pool) {
    bool configured = false;
    const MetricsEndpoint endpoint = endpointOrAbort(config, configured);
    if (!configured) return;

    std::vector<std::string> names;
    std::vector<CertificateExpiry> expiry;
    for (const Tunnel& t : tunnels) {
        std::string name = t.Name();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        addExpiry(expiry, tunnelLabel(name), "listen", t.Listen.Certs);
        addExpiry(expiry, tunnelLabel(name), "connect", t.Connect.Certs);
    }
    const std::string address = joinHostPort(endpoint.host, endpoint.port);
    asio::io_context& context = pool.at(0);
    Result<Acceptor> acceptor = openEndpoint(context, endpoint, address);
    if (!acceptor) abortWithError(acceptor.error(), kLaunch, "Failed to start the metrics endpoint on %s.", {address});
    // Made once the endpoint is open, so that a failed start leaves nothing allocated behind it.
    // Never freed: the event loops count into it until the process ends.
    auto* table = new CounterTable(std::move(names), pool.size());
    counterTable.store(table, std::memory_order_release);

    ProcessFacts process;
    process.version = kVersionText;
    process.build = std::to_string(buildNumber);
    process.start_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    MetricsBody body = [table, expiry = std::move(expiry), process] {
        return renderMetrics(*table, expiry, withCurrentUsage(process));
    };
    asio::co_spawn(context, serveMetrics(std::move(*acceptor), std::move(body)), abortIfThrown("the metrics endpoint"));
}

}  // namespace vextrolan

#include "tunnel/metrics_start.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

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

// What a reload changes in the scrape: the certificates in use and the reloads' outcomes. Made when
// the endpoint starts and never freed; a scrape and a reload take the lock in turn.
struct ReloadedFacts {
    std::mutex lock;
    std::vector<CertificateExpiry> expiry;
    ReloadFacts reloads;
    // The endpoint as it runs, which a reload may move; touched by the main thread only.
    MetricsEndpoint endpoint;
    std::shared_ptr<Acceptor> acceptor;
    MetricsBody body;
};
std::atomic<ReloadedFacts*> reloadedFacts{nullptr};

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

std::vector<CertificateExpiry> expiryOf(const std::vector<Tunnel>& tunnels) {
    std::vector<CertificateExpiry> expiry;
    for (const Tunnel& t : tunnels) {
        const std::string name = tunnelLabel(t.Name());
        addExpiry(expiry, name, "listen", t.Listen.Certs);
        addExpiry(expiry, name, "connect", t.Connect.Certs);
    }
    return expiry;
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void metricsReloaded(bool success, const std::vector<Tunnel>& tunnels) {
    ReloadedFacts* facts = reloadedFacts.load(std::memory_order_acquire);
    if (!facts) return;
    std::vector<CertificateExpiry> expiry;
    if (success) expiry = expiryOf(tunnels);
    std::lock_guard<std::mutex> hold(facts->lock);
    facts->reloads.last_successful = success;
    if (!success) {
        ++facts->reloads.failures;
        return;
    }
    ++facts->reloads.successes;
    facts->reloads.last_success_time = secondsNow();
    facts->expiry = std::move(expiry);
}

Result<std::optional<MetricsMove>> prepareMetricsMove(const std::optional<MetricsEndpoint>& wanted) {
    ReloadedFacts* facts = reloadedFacts.load(std::memory_order_acquire);
    if (!facts || !wanted) return std::optional<MetricsMove>();
    if (wanted->host == facts->endpoint.host && wanted->port == facts->endpoint.port) return std::optional<MetricsMove>();
    const std::string address = joinHostPort(wanted->host, wanted->port);
    Result<Acceptor> acceptor = openListenerNow(facts->acceptor->get_executor(), wanted->host, wanted->port, address);
    if (!acceptor) return acceptor.error();
    return std::optional<MetricsMove>(MetricsMove{std::make_shared<Acceptor>(std::move(*acceptor)), *wanted});
}

bool metricsRunning() { return reloadedFacts.load(std::memory_order_acquire) != nullptr; }

void applyMetricsMove(MetricsMove move) {
    ReloadedFacts* facts = reloadedFacts.load(std::memory_order_acquire);
    std::shared_ptr<Acceptor> old = std::exchange(facts->acceptor, move.acceptor);
    facts->endpoint = move.endpoint;
    auto ex = old->get_executor();
    asio::post(ex, [old] {
        asio::error_code ignored;
        old->close(ignored);
    });
    asio::co_spawn(ex, serveMetrics(std::move(move.acceptor), facts->body), abortIfThrown("the metrics endpoint"));
}

void checkMetricsSettings(const Config& config) {
    bool configured = false;
    endpointOrAbort(config, configured);
}

void startMetrics(const Config& config, const std::vector<Tunnel>& tunnels, ContextPool& pool) {
    bool configured = false;
    const MetricsEndpoint endpoint = endpointOrAbort(config, configured);
    if (!configured) return;

    std::vector<std::string> names;
    for (const Tunnel& t : tunnels) {
        std::string name = t.Name();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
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
    process.start_time = secondsNow();
    auto* facts = new ReloadedFacts;
    facts->expiry = expiryOf(tunnels);
    facts->reloads.last_success_time = process.start_time;
    facts->endpoint = endpoint;
    facts->acceptor = std::make_shared<Acceptor>(std::move(*acceptor));
    facts->body = [table, facts, process] {
        std::lock_guard<std::mutex> hold(facts->lock);
        return renderMetrics(*table, facts->expiry, withCurrentUsage(process), facts->reloads);
    };
    reloadedFacts.store(facts, std::memory_order_release);
    asio::co_spawn(context, serveMetrics(facts->acceptor, facts->body), abortIfThrown("the metrics endpoint"));
}

}  // namespace vextrolan

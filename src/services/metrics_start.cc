#include "services/metrics_start.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "common/status.h"
#include "common/version.h"
#include "config/metrics_settings.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/http_server.h"
#include "services/runtime.h"
#include "tunnel/address.h"
#include "tunnel/engine.h"
#include "x509/cert_facts.h"

// Set by the build from a git checkout.
#ifndef VEXTROLAN_COMMIT
#define VEXTROLAN_COMMIT ""
#endif

namespace vextrolan {

namespace {

constexpr const char* kCommit = VEXTROLAN_COMMIT;

MetricsEndpoint endpointOrAbort(const Config& config, bool& configured) {
    Result<std::optional<MetricsEndpoint>> endpoint = metricsEndpoint(config);
    if (!endpoint) abortWithError(endpoint.error(), kFiles, "The metrics settings are invalid.");
    configured = endpoint->has_value();
    return configured ? **endpoint : MetricsEndpoint{};
}

using Acceptors = std::vector<std::shared_ptr<Acceptor>>;

// The same rules as a tunnel's listener for an address as written. Without one, a listener on each
// loopback address the system has: an address it lacks (no IPv6, or no ::1) is left out, any other
// failure is the endpoint's, and so is having neither. Runs beside the event loops, so a name is
// resolved in place.
Result<Acceptors> openEndpoint(const Executor& ex, const MetricsEndpoint& endpoint) {
    Acceptors out;
    if (endpoint.host) {
        Result<Acceptor> acceptor =
            openListenerNow(ex, *endpoint.host, endpoint.port, joinHostPort(*endpoint.host, endpoint.port));
        if (!acceptor) return acceptor.error();
        out.push_back(std::make_shared<Acceptor>(std::move(*acceptor)));
        return out;
    }
    Status missing;
    for (const asio::ip::address& loopback :
         {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v6::loopback())}) {
        const std::string address = joinHostPort(loopback.to_string(), endpoint.port);
        Result<Acceptor> acceptor = listenOnFirst(ex, {tcp::endpoint(loopback, endpoint.port)}, false, address);
        if (acceptor) {
            out.push_back(std::make_shared<Acceptor>(std::move(*acceptor)));
        } else if (acceptor.error().sys_errno == EAFNOSUPPORT || acceptor.error().sys_errno == EADDRNOTAVAIL) {
            if (!missing) missing = acceptor.error();
        } else {
            return acceptor.error();
        }
    }
    if (out.empty()) return *missing;
    return out;
}

void serveOn(const Acceptors& acceptors, const MetricsBody& body, const ReadinessCheck& ready) {
    std::shared_ptr<MetricsClients> clients = metricsClients(body, ready);
    for (const std::shared_ptr<Acceptor>& a : acceptors) {
        asio::co_spawn(a->get_executor(), serveMetrics(a, clients), abortIfThrown("the metrics endpoint"));
    }
}

// What a reload changes in the scrape: the certificates in use and the reloads' outcomes. Made when
// the endpoint starts and never freed; a scrape and a reload take the lock in turn.
struct ReloadedFacts {
    std::mutex lock;
    std::vector<CertificateExpiry> expiry;
    ReloadFacts reloads;
    // The endpoint as it runs, which a reload may move; touched by the main thread only.
    MetricsEndpoint endpoint;
    Acceptors acceptors;
    MetricsBody body;
    ReadinessCheck ready;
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

std::string metricsAddress(const MetricsEndpoint& endpoint) {
    if (endpoint.host) return joinHostPort(*endpoint.host, endpoint.port);
    return joinHostPort("127.0.0.1", endpoint.port) + " and " + joinHostPort("::1", endpoint.port);
}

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
    if (wanted->host == facts->endpoint.host && wanted->port == facts->endpoint.port)
        return std::optional<MetricsMove>();
    Result<Acceptors> acceptors = openEndpoint(facts->acceptors.front()->get_executor(), *wanted);
    if (!acceptors) return acceptors.error();
    return std::optional<MetricsMove>(MetricsMove{std::move(*acceptors), *wanted});
}

bool metricsRunning() { return reloadedFacts.load(std::memory_order_acquire) != nullptr; }

void applyMetricsMove(MetricsMove move) {
    ReloadedFacts* facts = reloadedFacts.load(std::memory_order_acquire);
    Acceptors old = std::exchange(facts->acceptors, move.acceptors);
    facts->endpoint = move.endpoint;
    asio::post(old.front()->get_executor(), [old] {
        for (const std::shared_ptr<Acceptor>& a : old) {
            asio::error_code ignored;
            a->close(ignored);
        }
    });
    serveOn(facts->acceptors, facts->body, facts->ready);
}

void checkMetricsSettings(const Config& config) {
    bool configured = false;
    endpointOrAbort(config, configured);
}

void startMetrics(const Config& config, const std::vector<Tunnel>& tunnels, ContextPool& pool, ReadinessCheck ready) {
    bool configured = false;
    const MetricsEndpoint endpoint = endpointOrAbort(config, configured);
    if (!configured) return;

    std::vector<std::string> names;
    for (const Tunnel& t : tunnels) {
        std::string name = t.Name();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    asio::io_context& context = pool.at(0);
    Result<Acceptors> acceptors = openEndpoint(context.get_executor(), endpoint);
    if (!acceptors) {
        abortWithError(acceptors.error(), kLaunch, "Failed to start the metrics endpoint on %s.",
                       {metricsAddress(endpoint)});
    }
    // Made once the endpoint is open, so that a failed start leaves nothing allocated behind it.
    // Never freed: the event loops count into it until the process ends.
    auto* table = new CounterTable(std::move(names), pool.size());
    counterTable.store(table, std::memory_order_release);

    ProcessFacts process;
    process.version = kVersionText;
    process.build = std::to_string(buildNumber);
    process.commit = kCommit;
    process.start_time = secondsNow();
    auto* facts = new ReloadedFacts;
    facts->expiry = expiryOf(tunnels);
    facts->reloads.last_success_time = process.start_time;
    facts->endpoint = endpoint;
    facts->acceptors = std::move(*acceptors);
    facts->body = [table, facts, process] {
        std::lock_guard<std::mutex> hold(facts->lock);
        return renderMetrics(*table, facts->expiry, withCurrentUsage(process), facts->reloads);
    };
    facts->ready = std::move(ready);
    reloadedFacts.store(facts, std::memory_order_release);
    serveOn(facts->acceptors, facts->body, facts->ready);
}

}  // namespace vextrolan

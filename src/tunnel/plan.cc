/*
 * Turns a configuration into a plan of checked settings and built TLS objects, recording what is
 * invalid in the plan instead of stopping the process. makePlan takes the process-wide settings
 * first, then plans the tunnels in configuration order. Process settings stay as results, which
 * refusals turns into messages; a tunnel's refused settings collect in its invalid list, while a
 * listener context that cannot be created lands in failed.
 */
#include "tunnel/plan.h"

#include <algorithm>
#include <string>

#include "config/engine_settings.h"
#include "tls/side_settings.h"

namespace vextrolan {

namespace {

InvalidSetting invalidSide(const std::string& name, const char* side, std::string key, Error error) {
    const std::string format = std::string("Tunnel %s ") + side + " settings is invalid.";
    return InvalidSetting{side, std::move(key), "", Message{format, {name}, std::move(error)}};
}

// Beyond this a time-out is as good as none, and the clock arithmetic stays in range.
constexpr std::int64_t kLongestDrain = 10LL * 365 * 24 * 3600;

// A missing key gives 0 and -1 is an error, while 400000000 is cut to the cap of 315360000
// seconds.
Result<std::chrono::seconds> drainTimeout(const Config& config) {
    const std::int64_t n = config.DrainTimeout.valueOr(0);
    if (n < 0) return keyError("drain-timeout", "\"drain-timeout\" must be 0 or more, not " + std::to_string(n));
    return std::chrono::seconds(std::min(n, kLongestDrain));
}

}  // namespace

ProcessPlan processPlan(const Config& config) {
    ProcessPlan plan;
    plan.threads = threadsSetting(config);
    plan.metrics = metricsEndpoint(config);
    plan.drain_timeout = drainTimeout(config);
    plan.strict = config.Strict.valueOr(false);
    plan.connection_log = config.ConnectionLog.valueOr(false);
    return plan;
}

// Empty when all three settings hold; otherwise one entry per bad setting, so a single run shows
// them together.
std::vector<InvalidSetting> ProcessPlan::refusals() const {
    std::vector<InvalidSetting> out;
    auto refuse = [&out](const char* key, const char* format, const Error& error) {
        out.push_back(InvalidSetting{"", key, "", Message{format, {}, error}});
    };
    if (!threads) refuse("threads", "The threads setting is invalid.", threads.error());
    if (!metrics) refuse("metrics", "The metrics settings are invalid.", metrics.error());
    if (!drain_timeout) refuse("drain-timeout", "The drain-timeout setting is invalid.", drain_timeout.error());
    return out;
}

TunnelPlan tunnelPlan(const Tunnel& configured, const HandshakeObserver* observer) {
    TunnelPlan plan;
    plan.record = configured;
    plan.name = configured.Name();
    const Tunnel& tunnel = plan.record;

    Result<TunnelLimits> listen = listenLimits(tunnel.Listen);
    if (!listen) {
        plan.invalid.push_back(invalidSide(plan.name, "listen", listen.error().key, listen.error()));
        std::optional<std::size_t> bad;
        // The proxy sources are parsed again only for the index of a bad entry, whose text becomes
        // the refusal's value.
        if (!proxySources(tunnel.Listen, &bad).ok() && bad)
            plan.invalid.back().value = (*tunnel.Listen.ProxySources)[*bad];
    }
    // Default limits stand in for a refused listen side, so the connect side is still checked and
    // both can be reported.
    Result<TunnelLimits> limits = connectLimits(tunnel.Connect, listen ? *listen : TunnelLimits{});
    if (!limits) plan.invalid.push_back(invalidSide(plan.name, "connect", limits.error().key, limits.error()));
    if (listen && limits) plan.limits = *limits;

    if (tunnel.Connect.ConnectTLS) {
        Result<BackendProfile> profile = backendProfile(tunnel, observer);
        if (profile) {
            plan.backend_tls = std::make_shared<const BackendProfile>(std::move(*profile));
        } else {
            plan.invalid.push_back(invalidSide(plan.name, "connect", "custom", profile.error()));
        }
    }

    // Entries in certs make a TLS listener, whether or not they load.
    if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
        SideSettings built = listenerSettings(tunnel);
        // Moved out before the checks below, so that a plan returned early still carries its
        // warnings.
        plan.warnings = std::move(built.warnings);
        if (built.invalid_custom) {
            plan.invalid.push_back(invalidSide(plan.name, "listen", "custom", *built.invalid_custom));
            plan.invalid.back().after_warnings = true;
            return plan;
        }
        if (built.invalid_ticket_keys) {
            plan.invalid.push_back(invalidSide(plan.name, "listen", "ticket-keys", *built.invalid_ticket_keys));
            plan.invalid.back().after_warnings = true;
            return plan;
        }
        // Reached even when limits or the backend profile were refused above, so a listener
        // context in the plan does not mean that invalid is empty.
        Result<std::shared_ptr<const TLSContext>> context =
            TLSContext::create(TLSContext::Side::kListener, std::move(built.settings), observer);
        if (!context) {
            plan.failed = context.error();
            return plan;
        }
        plan.listener_tls = std::move(*context);
    }
    return plan;
}

RuntimePlan makePlan(const Config& config, const ObserverFor& observer_for) {
    RuntimePlan plan;
    plan.process = processPlan(config);
    if (!config.Tunnels) return plan;
    plan.tunnels.reserve(config.Tunnels->size());
    for (const Tunnel& t : *config.Tunnels) {
        // Without an observer source the tunnel is planned with a null observer.
        plan.tunnels.push_back(tunnelPlan(t, observer_for ? observer_for(t.Name()) : nullptr));
    }
    return plan;
}

}  // namespace vextrolan

// The configuration turned once into what the running process needs: words made enums, numbers
// range-checked, TLS contexts built. The daemon's start, the configuration check and a reload all
// make it with the same function, so that what one refuses the others refuse too; running code
// reads the plan and never the raw record.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/status.h"
#include "config/metrics_settings.h"
#include "config/model.h"
#include "config/tunnel_limits.h"
#include "tls/backend_profile.h"
#include "tls/context.h"

namespace vextrolan {

// A value the start refuses: the abort (status 2) that ends it, with the side and the key that hold
// the value, so that the check can point at its line without reading the message.
struct InvalidSetting {
    std::string side;   // "listen" or "connect"
    std::string key;    // the key whose value is refused; empty when the message names the side only
    std::string value;  // the refused entry of a list, as written, when it is one
    Message message;    // "Tunnel %s listen settings is invalid." and the like, with the error
    // The listener's custom string is checked once its certificates are loaded, so its refusal
    // comes after their warnings; every other refusal comes before them.
    bool after_warnings = false;
};

// One tunnel as its task runs it, and what its start reports: the warnings, then either the first
// refusal, which ends the process, or the failure that counts the tunnel down, or nothing (the
// tunnel listens). The refusals after the first are for the check, which reports them all.
struct TunnelPlan {
    Tunnel record;
    std::string name;
    TunnelLimits limits;
    // Null for a plain listener.
    std::shared_ptr<const TLSContext> listener_tls;
    // Null when the backend is reached as plain TCP.
    std::shared_ptr<const BackendProfile> backend_tls;

    std::vector<Message> warnings;
    std::vector<InvalidSetting> invalid;  // in the order the tunnel's start checks them
    std::optional<Error> failed;          // the listener's TLS context could not be made

    bool startable() const { return invalid.empty() && !failed; }
};

// What the process as a whole runs with.
struct ProcessPlan {
    Result<std::optional<std::size_t>> threads = std::optional<std::size_t>();  // no value: chosen from the cores
    Result<std::optional<MetricsEndpoint>> metrics = std::optional<MetricsEndpoint>();  // no value: no endpoint
    // How long a stop waits for the open connections, and a removed tunnel's connections run on; 0:
    // a stop ends them at once and a removed tunnel's run until they end.
    Result<std::chrono::seconds> drain_timeout = std::chrono::seconds(0);
    bool strict = false;
    bool connection_log = false;

    // Each invalid value above, in the order the start checks them (threads, metrics,
    // drain-timeout), with the message that refuses it; the side is empty, as the keys are the top
    // level's.
    std::vector<InvalidSetting> refusals() const;
};

struct RuntimePlan {
    ProcessPlan process;
    std::vector<TunnelPlan> tunnels;
};

// The handshake observer of a tunnel's listener and dials, by the tunnel's name (may return null).
using ObserverFor = std::function<const HandshakeObserver*(const std::string& tunnel_name)>;

ProcessPlan processPlan(const Config& config);

// The tunnel's checks in the order its start makes them: the listen side's limits, the connect
// side's, the backend's TLS profile, then the listener's TLS settings and context (made only when
// its custom string is valid).
TunnelPlan tunnelPlan(const Tunnel& tunnel, const HandshakeObserver* observer = nullptr);

RuntimePlan makePlan(const Config& config, const ObserverFor& observer_for = {});

}  // namespace vextrolan

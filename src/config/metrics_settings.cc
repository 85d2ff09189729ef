#include "config/metrics_settings.h"

namespace vextrolan {

Result<std::optional<MetricsEndpoint>> metricsEndpoint(const Config& config) {
    if (!config.Metrics) return std::optional<MetricsEndpoint>();
    const MetricsListen& m = *config.Metrics;
    if (m.Port < 1 || m.Port > 65535) {
        return keyError("port", "\"metrics\" port must be 1 to 65535, not " + std::to_string(m.Port));
    }
    return std::optional<MetricsEndpoint>(MetricsEndpoint{m.Addr.value, static_cast<std::uint16_t>(m.Port)});
}

}  // namespace vextrolan

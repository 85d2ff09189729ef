/*
 * Turns the optional thread count into a size, or into an error under its key when out of range.
 */
#include "config/engine_settings.h"

#include <string>

namespace vextrolan {

Result<std::optional<std::size_t>> threadsSetting(const Config& config) {
    if (!config.Threads) return std::optional<std::size_t>();
    const std::int64_t n = *config.Threads;
    if (n < 1 || n > kMaxThreads) {
        return keyError("threads",
                        "\"threads\" must be 1 to " + std::to_string(kMaxThreads) + ", not " + std::to_string(n));
    }
    // Negatives are already refused, so the cast keeps the value.
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

}  // namespace vextrolan

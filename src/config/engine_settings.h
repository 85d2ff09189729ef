// The event-loop settings, checked before any thread starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "config/model.h"

namespace vextrolan {

inline constexpr int kMaxThreads = 1024;

// No value when the configuration has no "threads" key; otherwise the count, or the error that
// names the invalid value.
Result<std::optional<std::size_t>> threadsSetting(const Config& config);

}  // namespace vextrolan

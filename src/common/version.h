// The program's version and the build number behind it, which the banner and the metrics' build
// facts show.
#pragma once

#include <cstdint>
#include <string_view>

namespace vextrolan {

inline constexpr const char* kVersionText = "1.1";

extern std::int64_t buildNumber;

// Raises buildNumber to the revision of a "$Rev: N $" stamp when that is larger.
void GetBuild(std::string_view stamp);

}  // namespace vextrolan

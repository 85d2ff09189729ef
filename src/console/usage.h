// The version banner, the usage screen and the build number behind the banner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vextrolan {

inline constexpr const char* kVersionText = "1.1";

extern std::int64_t buildNumber;

// Raises buildNumber to the revision of a "$Rev: N $" stamp when that is larger.
void GetBuild(std::string_view stamp);

// The line that names the program, its version and build; the banner is that line between blank lines.
std::string versionLine(bool mono);
std::string versionBanner(bool mono);
void showVersion();
void showUsage();

}  // namespace vextrolan

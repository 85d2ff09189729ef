// The free-form "custom" string of a tunnel side: versions, cipher suites, curves, ALPN, session
// tickets and record sizing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tls/settings.h"

namespace vextrolan {

// Applies the items of the string to the record from left to right. The first bad item ends the
// parse with its message; the items before it stay applied.
Status applyCustom(std::string_view custom, TLSSettings& settings);

// How many times applyCustom has run in this process, so tests can prove that a tunnel parses its
// strings once and not for every connection.
std::uint64_t customParseCount();

}  // namespace vextrolan

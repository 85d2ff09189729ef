// Listen and backend addresses: joining a host and port into one address text, and taking such a
// text apart again before it is resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// The port in decimal after the host; a ':' anywhere in the host means an IPv6 literal, so it gets
// brackets even if it already has them. The host is used unchanged, and an empty host gives ":port".
std::string joinHostPort(std::string_view host, std::int64_t port);

struct HostPort {
    std::string host;  // without brackets; empty means every local address (listen) or this host (dial)
    std::uint16_t port = 0;
};

// The configured host and port as the pair the socket takes, checked as splitHostPort would check
// their joined text, with the same error texts; only a host holding brackets is joined and parsed.
Result<HostPort> hostPortOf(std::string_view host, std::int64_t port);

// The inverse of joinHostPort for well-formed texts. Rejects a missing port, stray brackets, an
// unbracketed IPv6 host and a port that is not a decimal number within 0-65535, with a text that
// names the address and the fault.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace vextrolan

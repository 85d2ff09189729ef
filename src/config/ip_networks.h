// Addresses and networks as a listener's "proxy-sources" names them ("10.0.0.0/8", "2001:db8::/32",
// "192.0.2.7"), and whether an address is in one. IPv4 is held in its IPv4-mapped IPv6 form, so an
// IPv4 client of a dual-stack listener, which arrives as ::ffff:a.b.c.d, matches IPv4 entries as it is.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// An IPv6 address in network order; an IPv4 one as ::ffff:a.b.c.d.
using IpBytes = std::array<std::uint8_t, 16>;

struct IpNetwork {
    IpBytes bytes{};  // the bits past the prefix are zero
    int prefix = 0;   // leading bits that count, of the 128
    bool operator==(const IpNetwork&) const = default;
};

// "address" (a network of one) or "address/length", IPv4 lengths 0 to 32, IPv6 lengths 0 to 128.
// Bits set past the length are refused rather than cleared: "10.0.0.1/8" may well mean the one host,
// and trusting its whole network instead would be a silent widening. The error is the reason, lower
// case, without a final period.
Result<IpNetwork> parseIpNetwork(std::string_view text);

bool networkHolds(const IpNetwork& network, const IpBytes& address);

}  // namespace vextrolan

/*
 * Parses networks into sixteen bytes and a prefix, and tests membership by masking an address to
 * that prefix and comparing bytes. Parsing accepts only bytes that the same masking leaves
 * unchanged; a network with stray bits would match no address.
 */
#include "config/ip_networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace vextrolan {

namespace {

constexpr int kMappedPrefix = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

// "0" to "128" in decimal digits only: no sign, no blanks, at most three digits.
bool parseLength(std::string_view text, int& out) {
    // Three digits keep n at 999 or less, so it cannot overflow; the caller checks the family's
    // own limit.
    if (text.empty() || text.size() > 3) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

// The network's own text, for the message that names the network an entry lies in.
std::string networkText(const IpBytes& bytes, int prefix, bool v4) {
    char text[INET6_ADDRSTRLEN] = {};
    if (v4) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
        return std::string(text) + "/" + std::to_string(prefix - kMappedPrefix);
    }
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

IpBytes masked(const IpBytes& bytes, int prefix) {
    IpBytes out{};
    for (int i = 0; i < 16; ++i) {
        // How many leading bits of this byte stay. With prefix 100, bytes 0 to 11 keep all 8, byte
        // 12 keeps 4 (0xFF00 >> 4 ends in 0xF0), and the rest become zero.
        const int bits = std::clamp(prefix - i * 8, 0, 8);
        out[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF00 >> bits));
    }
    return out;
}

}  // namespace

Result<IpNetwork> parseIpNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    const bool v4 = address.find(':') == std::string::npos;
    IpNetwork network;
    if (v4) {
        network.bytes[10] = network.bytes[11] = 0xFF;
        if (::inet_pton(AF_INET, address.c_str(), network.bytes.data() + 12) != 1) {
            return Error("not an IPv4 or IPv6 address");
        }
    } else if (::inet_pton(AF_INET6, address.c_str(), network.bytes.data()) != 1) {
        return Error("not an IPv4 or IPv6 address");
    }
    const int longest = v4 ? 32 : 128;
    int length = longest;
    if (slash != std::string_view::npos && (!parseLength(text.substr(slash + 1), length) || length > longest)) {
        return Error("the prefix length must be 0 to " + std::to_string(longest));
    }
    network.prefix = v4 ? kMappedPrefix + length : length;
    const IpBytes cleared = masked(network.bytes, network.prefix);
    if (cleared != network.bytes) {
        return Error("bits are set past the prefix length; the network is " + networkText(cleared, network.prefix, v4));
    }
    return network;
}

bool networkHolds(const IpNetwork& network, const IpBytes& address) {
    return masked(address, network.prefix) == network.bytes;
}

}  // namespace vextrolan

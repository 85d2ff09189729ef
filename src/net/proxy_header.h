// The PROXY protocol header (the text version 1 and the binary version 2) that a relay in front of a
// server sends first on a connection, to tell it the client's real addresses. Parsing works on the
// bytes peeked so far and never asks for a byte past the header, so that the stream behind it stays
// unread; building writes what a backend behind this daemon expects to read first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/tls_facts.h"

namespace vextrolan {

// Bytes after the 16-byte prefix of a version 2 header that the parser accepts. A real header is
// addresses plus a few short records; the bound caps the peek buffer a listener must keep.
inline constexpr std::size_t kProxyV2MaxPayload = 2048;
inline constexpr std::size_t kProxyV2PrefixSize = 16;
inline constexpr std::size_t kProxyHeaderMaxSize = kProxyV2PrefixSize + kProxyV2MaxPayload;
// The longest version 1 line, CRLF included, that the published text allows.
inline constexpr std::size_t kProxyV1MaxSize = 107;
// Longest text value the builder writes into a version 2 record; a longer one is left out rather
// than cut, since a cut name could be someone else's name.
inline constexpr std::size_t kProxyMaxValueSize = 255;

enum class ProxyFamily : std::uint8_t { kIPv4, kIPv6 };

struct ProxyAddress {
    ProxyFamily family = ProxyFamily::kIPv4;
    // Network order; an IPv4 address fills the first four bytes and the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    static ProxyAddress ipv4(const std::array<std::uint8_t, 4>& addr, std::uint16_t port);
    static ProxyAddress ipv6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port);
    bool operator==(const ProxyAddress&) const = default;
};

struct ProxyEndpoints {
    ProxyAddress source;       // the client
    ProxyAddress destination;  // the address the client connected to
    bool operator==(const ProxyEndpoints&) const = default;
};

// The PP2_TYPE_SSL record of a version 2 header, as received.
struct ProxySslRecord {
    std::uint8_t client = 0;   // PP2_CLIENT_* bits
    std::uint32_t verify = 0;  // 0: the client presented a certificate and it was verified
    std::optional<std::string> version;
    std::optional<std::string> common_name;
    std::optional<std::string> cipher;
    std::optional<std::string> sig_alg;
    std::optional<std::string> key_alg;
    bool operator==(const ProxySslRecord&) const = default;
};

struct ProxyHeader {
    int version = 0;  // 1 or 2
    // Absent for v1 UNKNOWN, v2 LOCAL and v2 PROXY with family byte 0x00: the connection's own
    // peer and local addresses stand.
    std::optional<ProxyEndpoints> endpoints;
    bool local = false;                    // v2 LOCAL: the relay's own connection (a health check), not a client's
    std::optional<std::string> authority;  // PP2_TYPE_AUTHORITY: the host name the client asked for
    std::optional<ProxySslRecord> ssl;
    bool operator==(const ProxyHeader&) const = default;
};

struct ProxyParse {
    enum class State { kNeedMore, kDone, kInvalid };
    State state = State::kNeedMore;
    // kNeedMore: the total byte count to wait for, more than was given and never more than the
    // header turns out to hold (for v2 after its 16-byte prefix, exactly the header's length).
    std::size_t needed = 0;
    std::size_t length = 0;  // kDone: the header's length; bytes after it belong to the stream
    ProxyHeader header;      // kDone
    std::string reason;      // kInvalid: lower case, no final period, e.g. "bad address"
    bool operator==(const ProxyParse&) const = default;
};

// Decides on the bytes received so far (a peek of the socket). Anything that cannot begin a
// version 1 or 2 signature is invalid as soon as it is seen.
ProxyParse parseProxyHeader(std::span<const std::uint8_t> peeked);

// Both ends in one family, as the headers carry them: plain IPv4 when both are IPv4 or IPv4-mapped
// IPv6 (a dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d), otherwise IPv6 with any IPv4
// end written IPv4-mapped.
ProxyEndpoints proxyWireEndpoints(const ProxyEndpoints& endpoints);

// "PROXY TCP4 ..." or "PROXY TCP6 ...", CRLF included.
std::string buildProxyV1(const ProxyEndpoints& endpoints);
// A PROXY command over TCP; with tls, an AUTHORITY record (when a server name was sent) and an SSL
// record follow the addresses.
std::string buildProxyV2(const ProxyEndpoints& endpoints, const TLSFacts* tls);

// Address text without the port: dotted quad or compressed IPv6, for messages and v1 lines.
std::string formatProxyAddress(const ProxyAddress& address);

// CRC-32C (Castagnoli), the checksum of the PP2_TYPE_CRC32C record.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

}  // namespace vextrolan

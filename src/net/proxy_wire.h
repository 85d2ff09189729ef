// The PROXY protocol's fixed bytes, shared by the header's reader and its writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vextrolan::proxy_wire {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// "PROXY UNKNOWN\r\n" is the shortest header of either version, so nothing shorter is worth a wait.
constexpr std::size_t kShortestHeader = 15;

constexpr std::uint8_t kVersion2 = 0x2;
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyNone = 0x00;  // no address family and no transport
constexpr std::uint8_t kFamilyTcp4 = 0x11;
constexpr std::uint8_t kFamilyTcp6 = 0x21;
constexpr std::size_t kTcp4Block = 12;
constexpr std::size_t kTcp6Block = 36;
constexpr std::size_t kTlvHeader = 3;

constexpr std::uint8_t kTypeAuthority = 0x02;
constexpr std::uint8_t kTypeCrc32c = 0x03;
constexpr std::uint8_t kTypeSsl = 0x20;
constexpr std::uint8_t kSubtypeSslVersion = 0x21;
constexpr std::uint8_t kSubtypeSslCn = 0x22;
constexpr std::uint8_t kSubtypeSslCipher = 0x23;
constexpr std::uint8_t kSubtypeSslSigAlg = 0x24;
constexpr std::uint8_t kSubtypeSslKeyAlg = 0x25;
constexpr std::uint8_t kClientSsl = 0x01;
constexpr std::uint8_t kClientCertConn = 0x02;
constexpr std::uint8_t kClientCertSess = 0x04;
// The SSL record's fixed part: the client byte and the 32-bit verify result.
constexpr std::size_t kSslFixed = 5;

// The longest text inet_pton takes for IPv6 (INET6_ADDRSTRLEN without the NUL).
constexpr std::size_t kMaxIPv6Text = 45;
constexpr std::size_t kMaxIPv4Text = 15;

}  // namespace vextrolan::proxy_wire

/*
 * Checks the PROXY protocol code in both directions: parsing headers of version 1 (a text line)
 * and version 2 (binary), and building them. Small helpers assemble v2 headers from raw bytes, and
 * describe() flattens a parsed header to one line, so that tables can state whole results. Valid
 * headers are tried with bytes after them and cut at every length; refused ones are tried around
 * the exact byte that decides. Built headers are compared with expected bytes or lines and parsed
 * back, and the CRC32C record is tested by changing single bits. The constants are built from one
 * another during static initialization, so their order in the source matters.
 */
#include "net/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vextrolan {
namespace {

using State = ProxyParse::State;

// The signature has a NUL as its fifth byte, so the length of 12 must be given; without it the
// string would end after four bytes.
const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// The span only borrows the bytes, so the string must live as long as the span is read.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ProxyParse parse(std::string_view s) { return parseProxyHeader(bytesOf(s)); }

ProxyAddress addr(const char* text, std::uint16_t port) {
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text, v4.data()) == 1) return ProxyAddress::ipv4(v4, port);
    std::array<std::uint8_t, 16> v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text, v6.data()), 1) << text;
    return ProxyAddress::ipv6(v6, port);
}

// A v2 header from its parts, with the length field given separately so that it can lie.
std::string v2(std::uint8_t version_command, std::uint8_t family, std::uint16_t length, std::string_view rest) {
    std::string out = kV2Sig;
    out.push_back(static_cast<char>(version_command));
    out.push_back(static_cast<char>(family));
    // The length goes out high byte first: 12 becomes 00 0C.
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(rest);
    return out;
}

// A v2 header whose length field matches what follows it.
std::string v2(std::uint8_t version_command, std::uint8_t family, std::string_view rest) {
    // The length field has 16 bits, so rest must not exceed 65535 bytes or the cast would cut the
    // size.
    return v2(version_command, family, static_cast<std::uint16_t>(rest.size()), rest);
}

// One type-length-value record: a type byte, two length bytes with the high one first, then the
// value, so tlv(0x22, "bob") is 22 00 03 and the three letters. Records nest by passing the output
// of other tlv calls as the value.
std::string tlv(std::uint8_t type, std::string_view value) {
    std::string out(1, static_cast<char>(type));
    out.push_back(static_cast<char>(value.size() >> 8));
    out.push_back(static_cast<char>(value.size() & 0xFF));
    return out + std::string(value);
}

// 192.0.2.1:40000 -> 198.51.100.2:443 as a v2 address block.
const std::string kBlock4("\xC0\x00\x02\x01\xC6\x33\x64\x02\x9C\x40\x01\xBB", 12);

// IPv6 addresses get no brackets, so port 80 on 2001:db8::1 reads "2001:db8::1:80" in the tables.
std::string describeAddress(const ProxyAddress& a) { return formatProxyAddress(a) + ":" + std::to_string(a.port); }

// One line naming everything a parse decoded, so a table can state it whole.
std::string describe(const ProxyHeader& h) {
    std::ostringstream out;
    out << "v" << h.version;
    if (h.local) out << " LOCAL";
    if (h.endpoints) {
        // The label comes from the source's family alone; the check below makes sure that the
        // destination has the same one.
        out << (h.endpoints->source.family == ProxyFamily::kIPv4 ? " TCP4 " : " TCP6 ")
            << describeAddress(h.endpoints->source) << " -> " << describeAddress(h.endpoints->destination);
        EXPECT_EQ(h.endpoints->source.family, h.endpoints->destination.family);
    } else {
        // No endpoints were decoded, as for UNKNOWN and LOCAL headers.
        out << " peer";
    }
    if (h.authority) out << " authority=" << *h.authority;
    if (h.ssl) {
        // The cast makes client print as a number even if its type is a character type.
        out << " ssl client=" << int(h.ssl->client) << " verify=" << h.ssl->verify;
        // Absent fields print nothing, so a field decoded by mistake changes the line and fails
        // the comparison.
        auto field = [&](const char* name, const std::optional<std::string>& v) {
            if (v) out << " " << name << "=" << *v;
        };
        field("version", h.ssl->version);
        field("cn", h.ssl->common_name);
        field("cipher", h.ssl->cipher);
        field("sig", h.ssl->sig_alg);
        field("key", h.ssl->key_alg);
    }
    return out.str();
}

// ---- Valid headers: what they decode to, and how their prefixes are treated ----

struct ValidCase {
    const char* name;
    std::string bytes;  // exactly one header
    const char* decoded;
};

// Prints the name in test output, since the bytes may hold NULs and control characters.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

// The SSL record's value starts with five fixed bytes, the client flags (5) and a four-byte verify
// result (0), and the sub-records follow. Type 0x30 stands for a sub-record the parser does not
// report: its value must not appear in the decoded line.
const std::string kSslAll = tlv(0x20, std::string("\x05\x00\x00\x00\x00", 5) + tlv(0x21, "TLSv1.2") + tlv(0x22, "bob") +
                                          tlv(0x23, "ECDHE-RSA-AES128-GCM-SHA256") + tlv(0x24, "SHA256") +
                                          tlv(0x25, "RSA2048") + tlv(0x30, "ignored"));

// Some sizes sit exactly on a limit. The UNKNOWN line is 14 + 91 + 2 = 107 bytes, and the largest
// v2 payload is 12 address bytes, 3 bytes of record header and the rest of kProxyV2MaxPayload. The
// verify bytes 00 00 01 02 read as 1 * 256 + 2 = 258. IPv6 addresses written in long form or
// capitals come back in short lower-case form.
const ValidCase kValid[] = {
    {"V1Tcp4", "PROXY TCP4 192.168.0.1 10.0.0.2 56324 443\r\n", "v1 TCP4 192.168.0.1:56324 -> 10.0.0.2:443"},
    {"V1Tcp4Extremes", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", "v1 TCP4 255.255.255.255:65535 -> 0.0.0.0:0"},
    {"V1Tcp6", "PROXY TCP6 2001:db8::1 ::1 65535 0\r\n", "v1 TCP6 2001:db8::1:65535 -> ::1:0"},
    {"V1Tcp6LongFormAndMapped", "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:0001 ::ffff:10.1.2.3 1 2\r\n",
     "v1 TCP6 2001:db8::1:1 -> ::ffff:10.1.2.3:2"},
    {"V1Unknown", "PROXY UNKNOWN\r\n", "v1 peer"},
    {"V1UnknownWithAddresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", "v1 peer"},
    {"V1UnknownAtTheLengthLimit", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "v1 peer"},
    {"V2Tcp4", v2(0x21, 0x11, kBlock4), "v2 TCP4 192.0.2.1:40000 -> 198.51.100.2:443"},
    {"V2Tcp6",
     v2(0x21, 0x21,
        std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
                    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x00\x50\xff\xff",
                    36)),
     "v2 TCP6 2001:db8::1:80 -> ::1:65535"},
    {"V2LocalNoFamily", v2(0x20, 0x00, ""), "v2 LOCAL peer"},
    // LOCAL discards its block unread, whatever family and records it claims.
    {"V2LocalSkipsItsBlock", v2(0x20, 0x31, std::string(216, '\xAA')), "v2 LOCAL peer"},
    {"V2LocalSkipsBadRecords", v2(0x20, 0x11, kBlock4 + "\x20\xff"), "v2 LOCAL peer"},
    {"V2ProxyNoFamilyKeepsPeer", v2(0x21, 0x00, ""), "v2 peer"},
    {"V2ProxyNoFamilyWithAuthority", v2(0x21, 0x00, tlv(0x02, "a.b")), "v2 peer authority=a.b"},
    {"V2RecordsDecodedOthersIgnored",
     v2(0x21, 0x11,
        kBlock4 + tlv(0x04, std::string(2, '\0')) + tlv(0x01, "h2") + tlv(0x02, "www.example.org") + kSslAll +
            tlv(0xE0, "custom") + tlv(0x05, "")),
     "v2 TCP4 192.0.2.1:40000 -> 198.51.100.2:443 authority=www.example.org ssl client=5 verify=0 "
     "version=TLSv1.2 cn=bob cipher=ECDHE-RSA-AES128-GCM-SHA256 sig=SHA256 key=RSA2048"},
    {"V2SslWithoutSubRecords", v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string("\x01\x00\x00\x01\x02", 5))),
     "v2 TCP4 192.0.2.1:40000 -> 198.51.100.2:443 ssl client=1 verify=258"},
    {"V2AtTheLengthLimit", v2(0x21, 0x11, kBlock4 + tlv(0x04, std::string(kProxyV2MaxPayload - 12 - 3, '\0'))),
     "v2 TCP4 192.0.2.1:40000 -> 198.51.100.2:443"},
};

class ProxyValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ProxyValid, DecodesTheWholeHeaderAndNothingAfterIt) {
    const ValidCase& c = GetParam();
    // What follows is either nothing, other binary data, a second copy of the header or a lone
    // NUL. None of it may change the result.
    for (std::string after : {std::string(), std::string("\x16\x03\x01\x00\xa5"), c.bytes, std::string(1, '\0')}) {
        ProxyParse r = parse(c.bytes + after);
        ASSERT_EQ(r.state, State::kDone) << r.reason << " (followed by " << after.size() << " bytes)";
        // The length tells a caller where the connection's own data starts, so it must not include
        // any of the bytes that follow.
        EXPECT_EQ(r.length, c.bytes.size());
        EXPECT_EQ(describe(r.header), c.decoded);
    }
}

TEST_P(ProxyValid, EveryPrefixWaitsForNoMoreThanTheHeader) {
    const ValidCase& c = GetParam();
    // A v1 header starts with 'P' and a v2 signature with a carriage return, so the first byte
    // tells them apart.
    bool v2_header = c.bytes[0] == '\r';
    for (std::size_t k = 0; k < c.bytes.size(); ++k) {
        ProxyParse r = parse(std::string_view(c.bytes).substr(0, k));
        ASSERT_EQ(r.state, State::kNeedMore) << "after " << k << " bytes: " << r.reason;
        // needed counts from the start of the header. It must exceed what is already there, or a
        // caller reading up to it would make no progress, and it must not pass the header's end,
        // or that caller would take bytes of the data behind it.
        EXPECT_GT(r.needed, k);
        EXPECT_LE(r.needed, c.bytes.size()) << "after " << k << " bytes";
        // Once the length field is in, a v2 header asks for exactly its own size.
        if (v2_header && k >= kProxyV2PrefixSize) {
            EXPECT_EQ(r.needed, c.bytes.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProxyHeaders, ProxyValid, ::testing::ValuesIn(kValid),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rejections: the reason, and the first byte that decides it ----

struct RejectCase {
    const char* name;
    std::string bytes;
    const char* reason;  // for the whole input
    std::size_t at;      // the shortest prefix already rejected
};

// Prints the name in test output in place of the raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

const RejectCase kRejects[] = {
    {"TlsClientHello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), "no PROXY protocol signature",
     1},
    {"HttpRequest", "GET / HTTP/1.1\r\n\r\n", "no PROXY protocol signature", 1},
    {"V1WithoutSpace", "PROXY\r\n", "no PROXY protocol signature", 6},
    {"V1LowerCase", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY protocol signature", 1},
    {"V2SecondByte", "\r\r\n\r\n", "no PROXY protocol signature", 2},
    {"V2LastSignatureByte", std::string("\r\n\r\n\0\r\nQUIT\x0B\x21\x11\x00\x0C", 16), "no PROXY protocol signature",
     12},
    {"V1UnknownWord", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "bad protocol word", 10},
    {"V1LowerCaseWord", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", "bad protocol word", 7},
    {"V1UnknownRunOn", "PROXY UNKNOWNX\r\n", "bad protocol word", 14},
    {"V1EmptyLine", "PROXY \r\n", "bad protocol word", 7},
    {"V1WordOnly", "PROXY TCP4\r\n", "wrong number of fields", 11},
    {"V1DoubleSpace", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "bad spacing", 12},
    {"V1TrailingSpace", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "bad spacing", 31},
    {"V1TooFewFields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "wrong number of fields", 29},
    {"V1TooManyFields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "wrong number of fields", 31},
    {"V1OctetOver255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", "bad address", 20},
    {"V1OctetLeadingZero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", "bad address", 13},
    {"V1ThreeOctets", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "bad address", 17},
    {"V1FiveOctets", "PROXY TCP4 1.2.3.4.5 5.6.7.8 1 2\r\n", "bad address", 19},
    {"V1EmptyOctet", "PROXY TCP4 1..3.4 5.6.7.8 1 2\r\n", "bad address", 14},
    {"V1Ipv6UnderTcp4", "PROXY TCP4 ::1 ::1 1 2\r\n", "bad address", 12},
    {"V1Ipv4UnderTcp6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "bad address", 19},
    {"V1TripleColon", "PROXY TCP6 2001:db8:::1 ::1 1 2\r\n", "bad address", 24},
    {"V1ScopedIpv6", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "bad address", 19},
    {"V1BadDestination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", "bad address", 25},
    {"V1PortOver65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "bad port", 32},
    {"V1PortPlus", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n", "bad port", 28},
    {"V1PortMinus", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "bad port", 28},
    {"V1PortLeadingZero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", "bad port", 29},
    {"V1PortHex", "PROXY TCP4 1.2.3.4 5.6.7.8 1 0x50\r\n", "bad port", 31},
    {"V1BareLf", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "bad port", 31},
    {"V1CrWithoutLf", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX\r\n", "bad port", 32},
    {"V1NoCrlfIn107Bytes", "PROXY UNKNOWN " + std::string(93, 'x'), "line too long", 107},
    {"V1CrlfAfter107Bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "line too long", 107},
    {"V2Version1", v2(0x11, 0x11, kBlock4), "unsupported version", 13},
    {"V2Version3", v2(0x31, 0x11, kBlock4), "unsupported version", 13},
    {"V2Command2", v2(0x22, 0x11, kBlock4), "unsupported command", 13},
    {"V2CommandF", v2(0x2F, 0x11, kBlock4), "unsupported command", 13},
    {"V2Udp4", v2(0x21, 0x12, kBlock4), "unsupported address family", 14},
    {"V2Udp6", v2(0x21, 0x22, std::string(36, '\0')), "unsupported address family", 14},
    {"V2UnixStream", v2(0x21, 0x31, std::string(216, '\0')), "unsupported address family", 14},
    {"V2StreamWithoutFamily", v2(0x21, 0x01, ""), "unsupported address family", 14},
    {"V2InetWithoutTransport", v2(0x21, 0x10, kBlock4), "unsupported address family", 14},
    {"V2Tcp4ShortBlock", v2(0x21, 0x11, kBlock4.substr(0, 11)), "length too short for addresses", 16},
    {"V2Tcp6ShortBlock", v2(0x21, 0x21, std::string(35, '\0')), "length too short for addresses", 16},
    {"V2OverTheBound", v2(0x21, 0x11, kProxyV2MaxPayload + 1, kBlock4), "too long", 16},
    {"V2LocalOverTheBound", v2(0x20, 0x00, 0xFFFF, ""), "too long", 16},
    {"V2TlvOverrun", v2(0x21, 0x11, kBlock4 + std::string("\x04\x00\x01", 3)), "TLV overruns the header", 31},
    {"V2TlvLengthOverrun", v2(0x21, 0x11, kBlock4 + std::string("\x02\x01\x00xyz", 6)), "TLV overruns the header", 34},
    {"V2TruncatedTlv", v2(0x21, 0x11, kBlock4 + std::string("\x04\x00", 2)), "truncated TLV", 30},
    {"V2TruncatedTlvAfterOne", v2(0x21, 0x11, kBlock4 + tlv(0x04, "") + "\x04"), "truncated TLV", 32},
    {"V2SslTooShort", v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string(4, '\0'))), "bad SSL TLV", 35},
    {"V2SslSubOverrun", v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string("\x01\0\0\0\0\x21\x00\x05", 8))),
     "TLV overruns the header", 39},
    {"V2SslSubTruncated", v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string("\x01\0\0\0\0\x21", 6))), "truncated TLV", 37},
    {"V2DuplicateAuthority", v2(0x21, 0x11, kBlock4 + tlv(0x02, "a") + tlv(0x02, "b")), "duplicate TLV", 36},
    {"V2DuplicateSsl", v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string(5, '\0')) + tlv(0x20, std::string(5, '\0'))),
     "duplicate TLV", 44},
    {"V2DuplicateSslVersion",
     v2(0x21, 0x11, kBlock4 + tlv(0x20, std::string(5, '\0') + tlv(0x21, "TLSv1.3") + tlv(0x21, "TLSv1.3"))),
     "duplicate TLV", 56},
    {"V2CrcWrongSize", v2(0x21, 0x11, kBlock4 + tlv(0x03, std::string(3, '\0'))), "bad CRC32C TLV", 34},
    {"V2CrcMismatch", v2(0x21, 0x11, kBlock4 + tlv(0x03, std::string(4, '\0'))), "CRC32C mismatch", 35},
};

class ProxyReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ProxyReject, RejectsAsSoonAsNoValidHeaderCanFollow) {
    const RejectCase& c = GetParam();
    ProxyParse whole = parse(c.bytes);
    // The whole input gives the reason to compare; the shorter prefixes below are checked for
    // their state only.
    ASSERT_EQ(whole.state, State::kInvalid);
    EXPECT_EQ(whole.reason, c.reason);
    // substr cuts a count that is too large without complaint, so a wrong position in the table is
    // caught here first.
    ASSERT_LE(c.at, c.bytes.size());
    // One byte less must still be undecided, and the next check needs a refusal with that byte.
    // Together they pin the position exactly. The position must be at least 1, or the subtraction
    // would wrap around.
    ProxyParse before = parse(std::string_view(c.bytes).substr(0, c.at - 1));
    EXPECT_EQ(before.state, State::kNeedMore) << before.reason;
    EXPECT_EQ(parse(std::string_view(c.bytes).substr(0, c.at)).state, State::kInvalid);
}

INSTANTIATE_TEST_SUITE_P(ProxyHeaders, ProxyReject, ::testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Building: exact v1 lines, family mapping, and round trips through the parser ----

struct EndpointCase {
    const char* name;
    ProxyEndpoints endpoints;
    const char* v1;
};

// Prints the name in test output.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

// Two addresses that are each IPv4 or IPv4-mapped go out as TCP4. As soon as one is real IPv6,
// both go out as TCP6, with an IPv4 address written in its ::ffff: form. The longest line has 11 +
// 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104 bytes.
const EndpointCase kEndpoints[] = {
    {"Ipv4", {addr("192.0.2.1", 40000), addr("198.51.100.2", 443)}, "PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n"},
    {"Ipv6",
     {addr("2001:db8::5:1", 1), addr("2001:db8::2", 65535)},
     "PROXY TCP6 2001:db8::5:1 2001:db8::2 1 65535\r\n"},
    {"BothMappedBecomeIpv4",
     {addr("::ffff:192.0.2.1", 0), addr("::ffff:198.51.100.2", 8443)},
     "PROXY TCP4 192.0.2.1 198.51.100.2 0 8443\r\n"},
    {"Ipv4AndMappedBecomeIpv4",
     {addr("192.0.2.1", 5), addr("::ffff:198.51.100.2", 6)},
     "PROXY TCP4 192.0.2.1 198.51.100.2 5 6\r\n"},
    {"Ipv4AndIpv6BecomeIpv6",
     {addr("192.0.2.1", 5), addr("2001:db8::2", 6)},
     "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 5 6\r\n"},
    {"MappedAndIpv6StayIpv6",
     {addr("2001:db8::2", 7), addr("::ffff:198.51.100.2", 8)},
     "PROXY TCP6 2001:db8::2 ::ffff:198.51.100.2 7 8\r\n"},
    {"LongestLine",
     {addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535)},
     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe 65535 65535\r\n"},
};

class ProxyBuild : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ProxyBuild, V1LineIsExactAndParsesBack) {
    const EndpointCase& c = GetParam();
    std::string line = buildProxyV1(c.endpoints);
    EXPECT_EQ(line, c.v1);
    EXPECT_LE(line.size(), kProxyV1MaxSize);
    ProxyParse r = parse(line);
    ASSERT_EQ(r.state, State::kDone) << r.reason;
    EXPECT_EQ(r.length, line.size());
    ASSERT_TRUE(r.header.endpoints);
    // Compared with the mapped endpoints and not with the ones passed in, since a mapped address
    // comes back as IPv4 and an IPv4 address beside a real IPv6 one comes back mapped.
    EXPECT_EQ(*r.header.endpoints, proxyWireEndpoints(c.endpoints));
}

TEST_P(ProxyBuild, V2CarriesTheSameEndpointsAsV1) {
    const EndpointCase& c = GetParam();
    // The expected line, once parsed, serves as the reference for the binary form, so both
    // versions are held to the same family mapping.
    ProxyParse text = parse(c.v1);
    ASSERT_EQ(text.state, State::kDone) << text.reason;
    // A null pointer means that no TLS facts are known, so neither an authority nor an SSL record
    // may appear.
    std::string header = buildProxyV2(c.endpoints, nullptr);
    ProxyParse r = parse(header);
    ASSERT_EQ(r.state, State::kDone) << r.reason;
    EXPECT_EQ(r.length, header.size());
    EXPECT_EQ(r.header.endpoints, text.header.endpoints);
    EXPECT_FALSE(r.header.local);
    EXPECT_FALSE(r.header.authority);
    EXPECT_FALSE(r.header.ssl);
    bool tcp4 = std::string_view(c.v1).starts_with("PROXY TCP4");
    // Twelve signature bytes and the version and command byte come first, which puts the family at
    // index 13.
    EXPECT_EQ(static_cast<std::uint8_t>(header[13]), tcp4 ? 0x11 : 0x21);
    // The address block holds two addresses and two ports of 2 bytes each: 2 * 4 + 4 = 12 for
    // IPv4, 2 * 16 + 4 = 36 for IPv6.
    EXPECT_EQ(header.size(), kProxyV2PrefixSize + (tcp4 ? 12 : 36));
}

INSTANTIATE_TEST_SUITE_P(ProxyEndpoints, ProxyBuild, ::testing::ValuesIn(kEndpoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyBuildV2, TlsRecordsAreLaidOutByteForByte) {
    TLSFacts tls;
    tls.server_name = "example.com";
    tls.client_cert = true;
    tls.client_cert_verified = true;
    tls.version = "TLSv1.3";
    tls.cipher = "TLS_AES_128_GCM_SHA256";
    tls.common_name = "alice";
    // The length 0x4D is 77: 12 address bytes, 3 + 11 for the authority and 3 + 48 for the SSL
    // record. That 48, 0x30, is 5 fixed bytes plus sub-records of 10, 8 and 25 bytes. Binary parts
    // carry explicit lengths because they hold NULs, and they stand apart from the text because a
    // hex escape would take in a following letter such as the e of "example.com".
    std::string expected = kV2Sig + std::string("\x21\x11\x00\x4D", 4) + kBlock4 +
                           // PP2_TYPE_AUTHORITY
                           std::string("\x02\x00\x0B", 3) + "example.com" +
                           // PP2_TYPE_SSL: client SSL|CERT_CONN|CERT_SESS, verify 0, then the sub-records
                           std::string("\x20\x00\x30\x07\x00\x00\x00\x00", 8) + std::string("\x21\x00\x07", 3) +
                           "TLSv1.3" + std::string("\x22\x00\x05", 3) + "alice" + std::string("\x23\x00\x16", 3) +
                           "TLS_AES_128_GCM_SHA256";
    EXPECT_EQ(buildProxyV2({addr("192.0.2.1", 40000), addr("198.51.100.2", 443)}, &tls), expected);
}

struct TlsCase {
    const char* name;
    TLSFacts tls;
    std::string decoded;  // describe() of the parsed header, after the addresses
};

// Prints the name in test output.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// One byte over the limit here and exactly on it below, so the two names test both sides of the
// boundary.
const std::string kLongName(kProxyMaxValueSize + 1, 'n');
const std::string kLongestName(kProxyMaxValueSize, 'n');

// The facts are given by position, so swapping two bool members of TLSFacts would still compile
// but change what these cases mean. The client value adds 1 for TLS, 2 for a certificate on this
// connection and 4 for one in the session: 7 with the first flag set, 5 with only the second, 1
// with neither. verify is 0 only when there is a certificate and the third flag is set. A value
// that is too long is left out whole, not shortened.
const TlsCase kTlsCases[] = {
    {"VerifiedClientCert",
     {"a.example", true, false, true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", "alice"},
     " authority=a.example ssl client=7 verify=0 version=TLSv1.3 cn=alice cipher=TLS_AES_256_GCM_SHA384"},
    {"UnverifiedClientCert",
     {"a.example", true, false, false, "TLSv1.2", "AES128-SHA", "mallory"},
     " authority=a.example ssl client=7 verify=1 version=TLSv1.2 cn=mallory cipher=AES128-SHA"},
    // No certificate is never "verified", whatever the flag says.
    {"NoClientCert",
     {"a.example", false, false, true, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", ""},
     " authority=a.example ssl client=1 verify=1 version=TLSv1.3 cipher=TLS_CHACHA20_POLY1305_SHA256"},
    {"CommonNameWithoutCertIsLeftOut",
     {"", false, false, false, "TLSv1.3", "X", "ghost"},
     " ssl client=1 verify=1 version=TLSv1.3 cipher=X"},
    {"ResumedSessionCert",
     {"a.example", false, true, true, "TLSv1.3", "X", "carol"},
     " authority=a.example ssl client=5 verify=0 version=TLSv1.3 cn=carol cipher=X"},
    {"EmptyValuesLeftOut", {"", false, false, false, "", "", ""}, " ssl client=1 verify=1"},
    {"OverLongValuesLeftOut",
     {kLongName, true, false, true, kLongName, kLongName, kLongName},
     " ssl client=7 verify=0"},
    {"LongestValuesKept",
     {kLongestName, true, false, true, "v", "c", kLongestName},
     " authority=" + kLongestName + " ssl client=7 verify=0 version=v cn=" + kLongestName + " cipher=c"},
};

class ProxyBuildTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(ProxyBuildTls, RecordsParseBackToWhatWasKnown) {
    const TlsCase& c = GetParam();
    // The first two endpoint pairs are plain IPv4 and plain IPv6, so each set of facts is tried
    // behind both sizes of address block.
    for (const EndpointCase& e : {kEndpoints[0], kEndpoints[1]}) {
        std::string header = buildProxyV2(e.endpoints, &c.tls);
        ASSERT_LE(header.size(), kProxyHeaderMaxSize);
        // The text added at the end must not be counted in the length or read as another record.
        ProxyParse r = parse(header + "after");
        ASSERT_EQ(r.state, State::kDone) << r.reason;
        EXPECT_EQ(r.length, header.size());
        ProxyParse text = parse(e.v1);
        // With the records removed and the version set to 1, the header must equal the one parsed
        // from the v1 line. This shows that the TLS records disturb nothing else.
        ProxyHeader plain = r.header;
        plain.authority.reset();
        plain.ssl.reset();
        plain.version = 1;
        EXPECT_EQ(plain, text.header);
        std::string all = describe(r.header);
        // Drops the leading "v1", so that the same addresses can be expected behind "v2".
        std::string addresses = describe(text.header).substr(2);
        EXPECT_EQ(all, "v2" + addresses + c.decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(ProxySessions, ProxyBuildTls, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CRC32C ----

TEST(ProxyCrc32c, MatchesTheCastagnoliCheckValue) {
    EXPECT_EQ(crc32c(bytesOf("123456789")), 0xE3069283u);
    // Empty input leaves the starting value untouched, and the final inversion turns its ones into
    // 0.
    EXPECT_EQ(crc32c(bytesOf("")), 0u);
}

// A header with a CRC32C record in the given place among others, its checksum filled in.
std::string withCrc(bool crc_first) {
    std::string records = tlv(0x02, "crc.example");
    // The checksum starts as four zero bytes because the sum is taken over the whole header with
    // this field zeroed.
    std::string crc = tlv(0x03, std::string(4, '\0'));
    std::string header = v2(0x21, 0x11, kBlock4 + (crc_first ? crc + records : records + crc));
    // Skips the record's type byte and two length bytes to reach the checksum. That is index 31
    // when the record comes first, and 45 behind the 14-byte authority record.
    std::size_t at = header.find(crc) + 3;
    // The sum must be taken before the loop writes into the header, or it would cover part of
    // itself.
    std::uint32_t sum = crc32c(bytesOf(header));
    // Stores the sum high byte first, with shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(sum >> (24 - 8 * i));
    return header;
}

TEST(ProxyCrc32c, ChecksumIsVerifiedWhereverTheRecordSits) {
    for (bool first : {true, false}) {
        std::string header = withCrc(first);
        // The checksum covers the header alone, so the bytes added here must not change the
        // outcome.
        ProxyParse r = parse(header + "tail");
        ASSERT_EQ(r.state, State::kDone) << r.reason;
        EXPECT_EQ(r.length, header.size());
        EXPECT_EQ(describe(r.header), "v2 TCP4 192.0.2.1:40000 -> 198.51.100.2:443 authority=crc.example");
        // Any changed byte of the addresses, of the records or of the checksum itself is caught.
        // (A changed record type or length may fail the record walk before the sum is compared.)
        for (std::size_t i = kProxyV2PrefixSize; i < header.size(); ++i) {
            std::string bad = header;
            // Flips a single bit in a fresh copy, so each round tests one change and never a mix
            // of several.
            bad[i] ^= 0x01;
            ProxyParse b = parse(bad);
            ASSERT_EQ(b.state, State::kInvalid) << "byte " << i;
            // A changed address byte still gives a well-formed header, so only the sum can reveal
            // it and the reason is certain. Further on, the refusal may come from the record walk,
            // so only the state is checked.
            if (i < kProxyV2PrefixSize + kBlock4.size()) {
                EXPECT_EQ(b.reason, "CRC32C mismatch") << "byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace vextrolan

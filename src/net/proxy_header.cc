#include "net/proxy_header.h"

#include "net/proxy_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vextrolan {

using namespace proxy_wire;

namespace {

ProxyParse needMore(std::size_t needed) {
    ProxyParse r;
    r.state = ProxyParse::State::kNeedMore;
    r.needed = needed;
    return r;
}

ProxyParse invalid(const char* reason) {
    ProxyParse r;
    r.state = ProxyParse::State::kInvalid;
    r.reason = reason;
    return r;
}

ProxyParse done(std::size_t length, ProxyHeader header) {
    ProxyParse r;
    r.state = ProxyParse::State::kDone;
    r.length = length;
    r.header = std::move(header);
    return r;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits with no leading zero (other than "0" itself) and a value up to max. With
// partial set, the run may be the start of such a number, including the empty start.
bool decimalText(std::string_view s, std::uint32_t max, bool partial, std::uint32_t* value) {
    if (s.empty()) return partial;
    if (s.size() > 1 && s[0] == '0') return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > max) return false;
    }
    if (value) *value = v;
    return true;
}

// A strict dotted quad: four decimal octets, no leading zeros, so every address has one spelling.
// With partial set, the text may be the start of one.
bool ipv4Text(std::string_view s, bool partial, std::array<std::uint8_t, 4>* out) {
    if (s.size() > kMaxIPv4Text) return false;
    std::size_t part = 0;
    while (true) {
        std::size_t dot = s.find('.');
        std::string_view octet = s.substr(0, dot);
        bool last = dot == std::string_view::npos;
        std::uint32_t v = 0;
        // Only the text's final piece may be unfinished; a piece followed by a dot is complete.
        if (!decimalText(octet, 255, partial && last, &v)) return false;
        if (out && part < 4) (*out)[part] = static_cast<std::uint8_t>(v);
        if (last) return partial ? part < 4 : part == 3;
        if (++part > 3) return false;
        s.remove_prefix(dot + 1);
    }
}

bool ipv6Chars(std::string_view s) {
    if (s.size() > kMaxIPv6Text) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

bool ipv6Text(std::string_view s, std::array<std::uint8_t, 16>* out) {
    if (s.empty() || !ipv6Chars(s)) return false;
    char text[kMaxIPv6Text + 1];
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text, bytes.data()) != 1) return false;
    if (out) *out = bytes;
    return true;
}

bool addressText(std::string_view s, ProxyFamily family, bool partial, ProxyAddress* out) {
    if (family == ProxyFamily::kIPv4) {
        std::array<std::uint8_t, 4> bytes{};
        if (!ipv4Text(s, partial, &bytes)) return false;
        if (out) *out = ProxyAddress::ipv4(bytes, 0);
        return true;
    }
    if (partial) return ipv6Chars(s);
    std::array<std::uint8_t, 16> bytes{};
    if (!ipv6Text(s, &bytes)) return false;
    if (out) *out = ProxyAddress::ipv6(bytes, 0);
    return true;
}

// The version 1 fields after "PROXY ": a protocol word, then for TCP4 and TCP6 exactly four fields
// separated by single spaces. With partial set, the text may be the start of such a line, and only
// the pieces already followed by a space must be whole. Returns the reason for a rejection.
const char* checkV1Line(std::string_view body, bool partial, ProxyHeader* out) {
    std::size_t space = body.find(' ');
    std::string_view word = body.substr(0, space);
    if (partial && space == std::string_view::npos) {
        for (std::string_view known : {"TCP4", "TCP6", "UNKNOWN"}) {
            if (known.starts_with(word)) return nullptr;
        }
        return "bad protocol word";
    }
    // Whatever follows UNKNOWN up to the CRLF is to be ignored.
    if (word == "UNKNOWN") return nullptr;
    ProxyFamily family;
    if (word == "TCP4") {
        family = ProxyFamily::kIPv4;
    } else if (word == "TCP6") {
        family = ProxyFamily::kIPv6;
    } else {
        return "bad protocol word";
    }
    if (space == std::string_view::npos) return "wrong number of fields";
    std::string_view rest = body.substr(space + 1);
    std::string_view fields[4];
    std::size_t count = 0;
    while (true) {
        std::size_t next = rest.find(' ');
        // Nothing may follow the fourth field but the CRLF.
        if (count == 4) return rest.substr(0, next).empty() ? "bad spacing" : "wrong number of fields";
        fields[count++] = rest.substr(0, next);
        if (next == std::string_view::npos) break;
        if (fields[count - 1].empty()) return "bad spacing";
        rest.remove_prefix(next + 1);
    }
    // The last field is the only one not yet followed by a space; it may still be growing.
    if (!partial && fields[count - 1].empty()) return "bad spacing";
    if (!partial && count != 4) return "wrong number of fields";
    ProxyEndpoints endpoints;
    ProxyAddress* addresses[2] = {&endpoints.source, &endpoints.destination};
    for (std::size_t i = 0; i < count; ++i) {
        bool unfinished = partial && i == count - 1;
        if (i < 2) {
            if (!addressText(fields[i], family, unfinished, addresses[i])) return "bad address";
        } else {
            std::uint32_t port = 0;
            if (!decimalText(fields[i], 65535, unfinished, &port)) return "bad port";
            addresses[i - 2]->port = static_cast<std::uint16_t>(port);
        }
    }
    if (out) out->endpoints = endpoints;
    return nullptr;
}

ProxyParse parseV1(std::span<const std::uint8_t> peeked) {
    std::string_view text(reinterpret_cast<const char*>(peeked.data()), std::min(peeked.size(), kProxyV1MaxSize));
    if (!kV1Signature.starts_with(text.substr(0, kV1Signature.size()))) return invalid("no PROXY protocol signature");
    std::size_t crlf = text.find("\r\n");
    if (crlf == std::string_view::npos) {
        if (text.size() >= kProxyV1MaxSize) return invalid("line too long");
        if (text.size() > kV1Signature.size()) {
            std::string_view body = text.substr(kV1Signature.size());
            // A final CR can only be the CRLF's first half, so the line before it must be whole.
            const char* reason = body.ends_with('\r') ? checkV1Line(body.substr(0, body.size() - 1), false, nullptr)
                                                      : checkV1Line(body, true, nullptr);
            if (reason) return invalid(reason);
        }
        return needMore(std::max(text.size() + 1, kShortestHeader));
    }
    ProxyHeader header;
    header.version = 1;
    std::string_view body = text.substr(kV1Signature.size(), crlf - kV1Signature.size());
    if (const char* reason = checkV1Line(body, false, &header)) return invalid(reason);
    return done(crlf + 2, std::move(header));
}

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

struct Tlv {
    std::uint8_t type;
    std::span<const std::uint8_t> value;
    std::size_t offset;  // of the value, from the start of the scanned bytes
};

// Walks type-length-value records that must fill bytes exactly; calls visit for each and stops at
// the first reason it returns.
template <typename Visit>
const char* walkTlvs(std::span<const std::uint8_t> bytes, Visit visit) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kTlvHeader) return "truncated TLV";
        std::size_t length = load16(&bytes[at + 1]);
        if (length > bytes.size() - at - kTlvHeader) return "TLV overruns the header";
        Tlv tlv{bytes[at], bytes.subspan(at + kTlvHeader, length), at + kTlvHeader};
        if (const char* reason = visit(tlv)) return reason;
        at += kTlvHeader + length;
    }
    return nullptr;
}

std::string textOf(std::span<const std::uint8_t> value) {
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

const char* setOnce(std::optional<std::string>& field, std::span<const std::uint8_t> value) {
    if (field) return "duplicate TLV";
    field = textOf(value);
    return nullptr;
}

const char* decodeSsl(std::span<const std::uint8_t> value, ProxySslRecord& ssl) {
    if (value.size() < kSslFixed) return "bad SSL TLV";
    ssl.client = value[0];
    ssl.verify = load32(&value[1]);
    return walkTlvs(value.subspan(kSslFixed), [&](const Tlv& sub) -> const char* {
        switch (sub.type) {
            case kSubtypeSslVersion: return setOnce(ssl.version, sub.value);
            case kSubtypeSslCn: return setOnce(ssl.common_name, sub.value);
            case kSubtypeSslCipher: return setOnce(ssl.cipher, sub.value);
            case kSubtypeSslSigAlg: return setOnce(ssl.sig_alg, sub.value);
            case kSubtypeSslKeyAlg: return setOnce(ssl.key_alg, sub.value);
            default: return nullptr;
        }
    });
}

std::uint32_t crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes);

ProxyParse parseV2(std::span<const std::uint8_t> peeked) {
    std::size_t seen = std::min(peeked.size(), kV2Signature.size());
    if (!std::equal(peeked.begin(), peeked.begin() + static_cast<std::ptrdiff_t>(seen), kV2Signature.begin())) {
        return invalid("no PROXY protocol signature");
    }
    // Each prefix byte is judged as soon as it arrives, so a bad header never waits for more.
    if (peeked.size() <= 12) return needMore(kProxyV2PrefixSize);
    std::uint8_t command = peeked[12] & 0x0F;
    if (peeked[12] >> 4 != kVersion2) return invalid("unsupported version");
    if (command != kCommandLocal && command != kCommandProxy) return invalid("unsupported command");
    if (peeked.size() <= 13) return needMore(kProxyV2PrefixSize);
    std::uint8_t family = peeked[13];
    // LOCAL ignores the family, so only PROXY constrains it.
    std::size_t block = 0;
    if (command == kCommandProxy) {
        if (family == kFamilyTcp4) {
            block = kTcp4Block;
        } else if (family == kFamilyTcp6) {
            block = kTcp6Block;
        } else if (family != kFamilyNone) {
            return invalid("unsupported address family");
        }
    }
    if (peeked.size() < kProxyV2PrefixSize) return needMore(kProxyV2PrefixSize);
    std::size_t payload = load16(&peeked[14]);
    if (payload > kProxyV2MaxPayload) return invalid("too long");
    if (payload < block) return invalid("length too short for addresses");
    std::size_t length = kProxyV2PrefixSize + payload;
    if (peeked.size() < length) return needMore(length);

    std::span<const std::uint8_t> header_bytes = peeked.first(length);
    ProxyHeader header;
    header.version = 2;
    if (command == kCommandLocal) {
        // The relay's own connection: its whole block is to be discarded unread.
        header.local = true;
        return done(length, std::move(header));
    }
    const std::uint8_t* a = &header_bytes[kProxyV2PrefixSize];
    if (family == kFamilyTcp4) {
        ProxyEndpoints e;
        e.source = ProxyAddress::ipv4({a[0], a[1], a[2], a[3]}, load16(a + 8));
        e.destination = ProxyAddress::ipv4({a[4], a[5], a[6], a[7]}, load16(a + 10));
        header.endpoints = e;
    } else if (family == kFamilyTcp6) {
        std::array<std::uint8_t, 16> src{}, dst{};
        std::copy(a, a + 16, src.begin());
        std::copy(a + 16, a + 32, dst.begin());
        header.endpoints =
            ProxyEndpoints{ProxyAddress::ipv6(src, load16(a + 32)), ProxyAddress::ipv6(dst, load16(a + 34))};
    }
    std::size_t tlv_start = kProxyV2PrefixSize + block;
    bool has_crc = false;
    const char* reason = walkTlvs(header_bytes.subspan(tlv_start), [&](const Tlv& tlv) -> const char* {
        switch (tlv.type) {
            case kTypeAuthority: return setOnce(header.authority, tlv.value);
            case kTypeSsl: {
                if (header.ssl) return "duplicate TLV";
                header.ssl.emplace();
                return decodeSsl(tlv.value, *header.ssl);
            }
            case kTypeCrc32c: {
                if (has_crc) return "duplicate TLV";
                has_crc = true;
                if (tlv.value.size() != 4) return "bad CRC32C TLV";
                // The checksum covers the whole header with its own field taken as zeros.
                std::size_t at = tlv_start + tlv.offset;
                constexpr std::uint8_t kZeros[4] = {};
                std::uint32_t crc = crc32cUpdate(0xFFFFFFFFu, header_bytes.first(at));
                crc = crc32cUpdate(crc, kZeros);
                crc = crc32cUpdate(crc, header_bytes.subspan(at + 4)) ^ 0xFFFFFFFFu;
                return crc == load32(tlv.value.data()) ? nullptr : "CRC32C mismatch";
            }
            default: return nullptr;
        }
    });
    if (reason) return invalid(reason);
    return done(length, std::move(header));
}

constexpr std::array<std::uint32_t, 256> makeCrc32cTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrc32cTable = makeCrc32cTable();

std::uint32_t crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) crc = kCrc32cTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

ProxyAddress ProxyAddress::ipv4(const std::array<std::uint8_t, 4>& addr, std::uint16_t port) {
    ProxyAddress a;
    a.family = ProxyFamily::kIPv4;
    std::copy(addr.begin(), addr.end(), a.bytes.begin());
    a.port = port;
    return a;
}

ProxyAddress ProxyAddress::ipv6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port) {
    ProxyAddress a;
    a.family = ProxyFamily::kIPv6;
    a.bytes = addr;
    a.port = port;
    return a;
}

ProxyParse parseProxyHeader(std::span<const std::uint8_t> peeked) {
    if (peeked.empty()) return needMore(kShortestHeader);
    if (peeked[0] == static_cast<std::uint8_t>(kV1Signature[0])) return parseV1(peeked);
    if (peeked[0] == kV2Signature[0]) return parseV2(peeked);
    return invalid("no PROXY protocol signature");
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return crc32cUpdate(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu; }

}  // namespace vextrolan

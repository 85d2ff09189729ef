// Writing PROXY protocol headers for the backend: the text version 1 and the binary version 2 with
// its TLS records.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/proxy_header.h"
#include "net/proxy_wire.h"

namespace vextrolan {

using namespace proxy_wire;

namespace {

bool ipv4Like(const ProxyAddress& a, std::array<std::uint8_t, 4>* out) {
    if (a.family == ProxyFamily::kIPv4) {
        std::copy(a.bytes.begin(), a.bytes.begin() + 4, out->begin());
        return true;
    }
    constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin())) return false;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), out->begin());
    return true;
}

// High byte first whatever the host's byte order: port 443 (0x01BB) goes out as 01 BB.
void append16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// The length field counts the value alone, not the three bytes of type and length before it. It
// has 16 bits, so a value must stay below 65536 bytes.
void appendTlv(std::string& out, std::uint8_t type, std::string_view value) {
    out.push_back(static_cast<char>(type));
    append16(out, static_cast<std::uint16_t>(value.size()));
    out.append(value);
}

// Empty values are not sent, and over-long ones are left out rather than cut (see kProxyMaxValueSize).
void appendTextTlv(std::string& out, std::uint8_t type, std::string_view value) {
    if (!value.empty() && value.size() <= kProxyMaxValueSize) appendTlv(out, type, value);
}

}  // namespace

ProxyEndpoints proxyWireEndpoints(const ProxyEndpoints& endpoints) {
    std::array<std::uint8_t, 4> src4{}, dst4{};
    // One family field describes both addresses, so a single true IPv6 end forces the other into
    // IPv6 too.
    if (ipv4Like(endpoints.source, &src4) && ipv4Like(endpoints.destination, &dst4)) {
        return {ProxyAddress::ipv4(src4, endpoints.source.port), ProxyAddress::ipv4(dst4, endpoints.destination.port)};
    }
    auto asIPv6 = [](const ProxyAddress& a) {
        if (a.family == ProxyFamily::kIPv6) return a;
        std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::copy(a.bytes.begin(), a.bytes.begin() + 4, mapped.begin() + 12);
        return ProxyAddress::ipv6(mapped, a.port);
    };
    return {asIPv6(endpoints.source), asIPv6(endpoints.destination)};
}

std::string formatProxyAddress(const ProxyAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int family = address.family == ProxyFamily::kIPv4 ? AF_INET : AF_INET6;
    inet_ntop(family, address.bytes.data(), text, sizeof text);
    return text;
}

std::string buildProxyV1(const ProxyEndpoints& endpoints) {
    // The line names one family for both ends, so they are brought to a common one before the
    // source's family picks the word.
    ProxyEndpoints e = proxyWireEndpoints(endpoints);
    std::string out(kV1Signature);
    out += e.source.family == ProxyFamily::kIPv4 ? "TCP4 " : "TCP6 ";
    out += formatProxyAddress(e.source) + ' ' + formatProxyAddress(e.destination) + ' ';
    out += std::to_string(e.source.port) + ' ' + std::to_string(e.destination.port) + "\r\n";
    return out;
}

std::string buildProxyV2(const ProxyEndpoints& endpoints, const TLSFacts* tls) {
    ProxyEndpoints e = proxyWireEndpoints(endpoints);
    bool v4 = e.source.family == ProxyFamily::kIPv4;
    std::size_t address_size = v4 ? 4 : 16;
    std::string out(kV2Signature.begin(), kV2Signature.end());
    out.push_back(static_cast<char>(kVersion2 << 4 | kCommandProxy));
    out.push_back(static_cast<char>(v4 ? kFamilyTcp4 : kFamilyTcp6));
    append16(out, 0);  // the length, filled in at the end
    out.append(reinterpret_cast<const char*>(e.source.bytes.data()), address_size);
    out.append(reinterpret_cast<const char*>(e.destination.bytes.data()), address_size);
    append16(out, e.source.port);
    append16(out, e.destination.port);
    if (tls) {
        appendTextTlv(out, kTypeAuthority, tls->server_name);
        bool any_cert = tls->client_cert || tls->client_cert_in_session;
        std::uint8_t client = kClientSsl;
        if (tls->client_cert) client |= kClientCertConn;
        if (any_cert) client |= kClientCertSess;
        // Zero only for a presented and verified certificate; a connection without one is not "verified".
        std::uint32_t verify = any_cert && tls->client_cert_verified ? 0 : 1;
        std::string ssl;
        ssl.push_back(static_cast<char>(client));
        append16(ssl, static_cast<std::uint16_t>(verify >> 16));
        append16(ssl, static_cast<std::uint16_t>(verify & 0xFFFF));
        appendTextTlv(ssl, kSubtypeSslVersion, tls->version);
        if (any_cert) appendTextTlv(ssl, kSubtypeSslCn, tls->common_name);
        appendTextTlv(ssl, kSubtypeSslCipher, tls->cipher);
        appendTlv(out, kTypeSsl, ssl);
    }
    std::size_t payload = out.size() - kProxyV2PrefixSize;
    out[14] = static_cast<char>(payload >> 8);
    out[15] = static_cast<char>(payload & 0xFF);
    return out;
}

}  // namespace vextrolan

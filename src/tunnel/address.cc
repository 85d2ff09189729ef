/*
 * Turns a host and port into address text and back, reporting bad input as an error result.
 * Configured pairs normally pass through with just a range check on the port; a host with brackets
 * is joined first and then goes through the parser, so both routes give the same errors.
 */
#include "tunnel/address.h"

namespace vextrolan {

std::string joinHostPort(std::string_view host, std::int64_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[";
        out += host;
        out += "]";
    } else {
        out = host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

namespace {

Error addressError(std::string_view address, std::string_view why) {
    std::string text = "address ";
    text += address;
    text += ": ";
    text += why;
    return Error(std::move(text));
}

}  // namespace

Result<HostPort> hostPortOf(std::string_view host, std::int64_t port) {
    // A host "[::1]" with port 80 becomes "[[::1]]:80" and fails on the inner '[', while "[a]"
    // becomes "[a]:80" and yields host "a".
    if (host.find_first_of("[]") != std::string_view::npos) return splitHostPort(joinHostPort(host, port));
    // Must precede the narrowing cast below, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) {
        return addressError(joinHostPort(host, port), "invalid port " + std::to_string(port) + " (must be 0-65535)");
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<HostPort> splitHostPort(std::string_view address) {
    std::string_view host, port;
    if (!address.empty() && address.front() == '[') {
        size_t end = address.find(']');
        if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
        if (address.substr(1, end - 1).find('[') != std::string_view::npos) {
            return addressError(address, "unexpected '[' in address");
        }
        // Tested before the next line reads the character after ']', which would otherwise be past
        // the end.
        if (end + 1 == address.size()) return addressError(address, "missing port in address");
        if (address[end + 1] != ':') return addressError(address, "unexpected text after ']' in address");
        host = address.substr(1, end - 1);
        port = address.substr(end + 2);
    } else {
        // Splitting at the last colon leaves "::1" as the host of "::1:80", and the colons still
        // in it give the unbracketed IPv6 away.
        size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) return addressError(address, "missing port in address");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    }
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");

    // Only plain decimal digits; the value must fit a TCP port.
    std::uint32_t value = 0;
    // Five digits reach at most 99999, so an accepted value cannot have wrapped; longer text may
    // wrap in the loop but is already refused, even "000080".
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || value > 65535) {
        std::string why = "invalid port ";
        why += port;
        why += " (must be 0-65535)";
        return addressError(address, why);
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace vextrolan

#include "tunnel/proxy_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/write.hpp>

#include "tunnel/address.h"

namespace vextrolan {

namespace {

// recv(2) without blocking, retried on a signal.
ssize_t receive(Socket& socket, std::uint8_t* to, std::size_t n, int flags) {
    for (;;) {
        ssize_t got = ::recv(socket.native_handle(), to, n, flags | MSG_DONTWAIT);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

Task<Result<ProxyHeader>> readProxyHeader(Socket& socket) {
    std::vector<std::uint8_t> buf(kProxyHeaderMaxSize);
    std::size_t have = 0;  // taken from the socket, all of it header
    for (;;) {
        auto [ec] = co_await socket.async_wait(Socket::wait_read, kTuple);
        if (ec || !socket.is_open()) co_return Error(ec ? ec.message() : "closed", ErrorKind::kProxyHeader);
        ssize_t n = receive(socket, buf.data() + have, buf.size() - have, MSG_PEEK);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) co_return Error(std::strerror(errno), ErrorKind::kProxyHeader);
        if (n == 0) {
            co_return Error(have == 0 ? "connection closed before the header" : "truncated header",
                            ErrorKind::kProxyHeader);
        }
        ProxyParse parse =
            parseProxyHeader(std::span<const std::uint8_t>(buf.data(), have + static_cast<std::size_t>(n)));
        if (parse.state == ProxyParse::State::kInvalid) co_return Error(parse.reason, ErrorKind::kProxyHeader);
        // What is taken now is header either way: the whole of it once it is complete, otherwise
        // every byte peeked, since the header turns out longer than what has arrived. Taking them
        // keeps the next wait from waking at once on bytes already seen.
        const std::size_t take =
            parse.state == ProxyParse::State::kDone ? parse.length - have : static_cast<std::size_t>(n);
        if (take > 0 && receive(socket, buf.data() + have, take, 0) != static_cast<ssize_t>(take)) {
            co_return Error("truncated header", ErrorKind::kProxyHeader);
        }
        have += take;
        if (parse.state == ProxyParse::State::kDone) co_return std::move(parse.header);
        if (have >= buf.size()) co_return Error("too long", ErrorKind::kProxyHeader);
    }
}

ProxyAddress proxyAddressOf(const tcp::endpoint& endpoint) {
    const asio::ip::address a = endpoint.address();
    if (a.is_v4()) return ProxyAddress::ipv4(a.to_v4().to_bytes(), endpoint.port());
    return ProxyAddress::ipv6(a.to_v6().to_bytes(), endpoint.port());
}

bool trustedProxySource(const TunnelLimits& limits, const tcp::endpoint& peer) {
    if (!limits.proxy_sources) return true;
    const asio::ip::address a = peer.address();
    // IPv4 as the networks hold it, the form a dual-stack listener's IPv4 clients already have.
    const IpBytes bytes =
        a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
    return std::any_of(limits.proxy_sources->begin(), limits.proxy_sources->end(),
                       [&bytes](const IpNetwork& n) { return networkHolds(n, bytes); });
}

std::string peerText(const tcp::endpoint& endpoint) {
    asio::ip::address a = endpoint.address();
    // A dual-stack socket reports an IPv4 peer in mapped IPv6 form; unwrapping it gives the plain
    // IPv4 text.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return joinHostPort(a.to_string(), endpoint.port());
}

std::string proxyPeerText(const ProxyAddress& address) {
    return joinHostPort(formatProxyAddress(address), address.port);
}

std::string backendProxyHeader(ProxyVersion version, const ProxyAddress& source, const ProxyAddress& destination,
                               const TLSFacts* tls) {
    const ProxyEndpoints endpoints{source, destination};
    if (version == ProxyVersion::kV1) return buildProxyV1(endpoints);
    return buildProxyV2(endpoints, tls);
}

Task<Status> sendProxyHeader(Socket& socket, const std::string& header) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(header), kTuple);
    (void)n;
    if (ec) co_return Error("write: " + ec.message(), ec.value());
    co_return std::nullopt;
}

}  // namespace vextrolan

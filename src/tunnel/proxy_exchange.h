// The PROXY protocol on the wire: the header a client of a "proxy-protocol" listener must start
// with, read without taking a byte past it, and the header a backend with "proxy-protocol" gets
// first, before anything else on its TCP connection.
#pragma once

#include <string>

#include "common/error.h"
#include "config/tunnel_limits.h"
#include "net/proxy_header.h"
#include "net/stream.h"

namespace vextrolan {

// Reads the client's header: bytes are peeked and parsed, and only bytes that are certainly part of
// the header are taken, so the stream behind it (a TLS ClientHello, say) stays unread. The error is
// the reason for the warning. Returns when the socket is closed (a time-out).
Task<Result<ProxyHeader>> readProxyHeader(Socket& socket);

ProxyAddress proxyAddressOf(const tcp::endpoint& endpoint);

// Whether the listener takes a PROXY header from this peer (the TCP peer itself, never an address
// a header named): every peer without "proxy-sources", else one in a listed network.
bool trustedProxySource(const TunnelLimits& limits, const tcp::endpoint& peer);

// "ip:port" for messages; IPv6 in brackets, an IPv4 client of a dual-stack listener as IPv4.
std::string peerText(const tcp::endpoint& endpoint);
// The same for an address a PROXY header named.
std::string proxyPeerText(const ProxyAddress& address);

// The header for the backend: from the client (or the source its own header named) to the address
// it connected to; a version 2 header from a TLS listener carries what its handshake showed.
std::string backendProxyHeader(ProxyVersion version, const ProxyAddress& source, const ProxyAddress& destination,
                               const TLSFacts* tls);

// Writes the whole header on the backend's connection before anything else.
Task<Status> sendProxyHeader(Socket& socket, const std::string& header);

}  // namespace vextrolan

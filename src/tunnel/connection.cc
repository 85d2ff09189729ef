#include "tunnel/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include "common/status.h"
#include "tls/tls_stream.h"
#include "tunnel/address.h"
#include "tunnel/connection_watch.h"
#include "tunnel/dial_failure.h"
#include "tunnel/proxy_exchange.h"
#include "tunnel/relay.h"

namespace vextrolan {

namespace {

using namespace asio::experimental::awaitable_operators;

// Beyond this a time-out is as good as none, and the timer arithmetic stays in range.
constexpr std::int64_t kLongestTimeout = 10LL * 365 * 24 * 3600;

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
using UserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;

Error dialError(const std::string& address, const std::string& why, ErrorKind kind) {
    return Error("dial tcp " + address + ": " + why, kind);
}
Error dialError(const std::string& address, const Error& cause) {
    return Error("dial tcp " + address + ": " + cause.text, cause.kind, cause.sys_errno);
}

bool stopped(const asio::cancellation_state& cancel) { return cancel.cancelled() != asio::cancellation_type::none; }

// An idle peer that stops answering is let go after 15 s idle and kKeepCount probes 15 s apart; the
// count is set, not left to the host. Keep-alive probes do not run while data waits to be
// acknowledged, so a peer that vanishes mid-transfer (or keeps its window shut) would be held for the
// kernel's whole retransmission limit, a quarter of an hour: the user time-out ends it after as long
// as the probes take, and the relay's next read or write fails as it does for a reset.
constexpr int kKeepIdle = 15;
constexpr int kKeepInterval = 15;
constexpr int kKeepCount = 9;
constexpr int kUnacknowledgedLimitMs = (kKeepIdle + kKeepCount * kKeepInterval) * 1000;

void setDeadPeerLimits(Socket& s) {
    asio::error_code ignored;
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    s.set_option(KeepIdle(kKeepIdle), ignored);
    s.set_option(KeepInterval(kKeepInterval), ignored);
    s.set_option(KeepCount(kKeepCount), ignored);
    s.set_option(UserTimeout(kUnacknowledgedLimitMs), ignored);
}

}  // namespace

void tuneSocket(Socket& s) {
    asio::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    setDeadPeerLimits(s);
}

DialTimeout dialTimeout(std::int64_t seconds) {
    if (seconds == 0) return {};
    if (seconds < 0) return {DialTimeout::kExpired, {}};
    return {DialTimeout::kAfter, std::chrono::seconds(std::min(seconds, kLongestTimeout))};
}

Task<Status> connectInTurn(Socket& socket, const std::vector<tcp::endpoint>& endpoints) {
    // A cancel (the dial's time-out) ends the turns: it ends the connect in progress, and no address
    // is tried after it.
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    Status first_error;
    for (const tcp::endpoint& ep : endpoints) {
        if (stopped(cancel)) co_return Error("cancelled");
        asio::error_code ec;
        socket.open(ep.protocol(), ec);
        if (!ec) {
            auto [cec] = co_await socket.async_connect(ep, kTuple);
            ec = cec;
        }
        if (stopped(cancel)) {
            closeSocket(socket);
            co_return Error("cancelled");
        }
        if (!ec) co_return std::nullopt;
        // The first failure is the one worth reporting; later addresses are only fall-backs.
        if (!first_error) first_error = Error("connect: " + ec.message(), connectErrorKind(ec), ec.value());
        closeSocket(socket);
    }
    if (!first_error) first_error = Error("no addresses", ErrorKind::kNameLookup);
    co_return first_error;
}

namespace {

// The dial's steps in turn: the name, the connect, the PROXY header, the handshake. A cancel (the
// time-out's, by the `||` that waits for this) ends whichever step is running; after it, the next
// step's co_await throws, which the `||` drops.
Task<Result<StreamPtr>> dialSteps(const HostPort& hp, const std::string& address, const BackendProfile* backend_tls,
                                  WarningLimiter* warnings, const std::string& proxy_header) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    asio::ip::address literal = asio::ip::make_address(hp.host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, hp.port);
    } else {
        // An empty host is this machine (loopback); names go through the system resolver. A resolve
        // takes no cancel of its own, so the dial's cancel reaches it through the resolver.
        Resolver resolver(ex);
        asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot slot = cancel.slot();
        if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
        auto [rec, results] =
            co_await resolver.async_resolve(hp.host, std::to_string(hp.port), Resolver::numeric_service, kTuple);
        if (slot.is_connected()) slot.clear();
        if (rec) co_return dialError(address, "lookup " + hp.host + ": " + rec.message(), ErrorKind::kNameLookup);
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    Socket socket(ex);
    Status failed = co_await connectInTurn(socket, endpoints);
    if (failed) co_return dialError(address, *failed);
    tuneSocket(socket);

    // The PROXY header goes first on the TCP connection, before any TLS, within the same time-out.
    if (!proxy_header.empty()) {
        Status sent = co_await sendProxyHeader(socket, proxy_header);
        if (sent) co_return dialError(address, *sent);
    }

    if (backend_tls) {
        // The warnings of the tunnel's backend settings, for every connection that gets this far.
        for (const Message& m : backend_tls->warnings) {
            if (warnings) {
                warnings->warn(m);
            } else {
                warn(m);
            }
        }
        Result<StreamPtr> tls = co_await connectTLSStream(socket, *backend_tls);
        co_return tls;
    }
    co_return StreamPtr(std::make_shared<PlainStream>(std::move(socket)));
}

}  // namespace

Task<Result<StreamPtr>> dialBackend(const Tunnel& tunnel, const BackendProfile* backend_tls, WarningLimiter* warnings,
                                    const std::string& proxy_header) {
    const std::string address = joinHostPort(tunnel.Connect.Addr, tunnel.Connect.Port);
    const DialTimeout timeout = dialTimeout(tunnel.Connect.Timeout);
    if (timeout.kind == DialTimeout::kExpired) co_return dialError(address, "i/o timeout", ErrorKind::kTimedOut);
    Result<HostPort> hp = hostPortOf(tunnel.Connect.Addr, tunnel.Connect.Port);
    if (!hp) co_return dialError(address, hp.error());
    if (timeout.kind == DialTimeout::kNone) {
        Result<StreamPtr> dialled = co_await dialSteps(*hp, address, backend_tls, warnings, proxy_header);
        co_return dialled;
    }
    // One timer for the whole dial; whichever ends first cancels the other.
    auto ex = co_await asio::this_coro::executor;
    Timer timer(ex);
    timer.expires_after(timeout.after);
    auto done = co_await (dialSteps(*hp, address, backend_tls, warnings, proxy_header) || timer.async_wait(kTuple));
    if (done.index() == 1) co_return dialError(address, "i/o timeout", ErrorKind::kTimedOut);
    co_return std::move(std::get<0>(done));
}

namespace {

// Ends the client's admission (its PROXY header, its TLS handshake) when its time is up, by closing
// the socket that every step of it waits on.
class AdmissionDeadline final : public WatchedConnection {
public:
    explicit AdmissionDeadline(Socket& socket) : socket_(socket) {}

    void start(std::chrono::seconds limit) {
        ConnectionWatch& watch = watchOn(socket_.get_executor());
        due_at_ = watch.now() + limit.count() + 1;
    }
    bool due(std::int64_t now) const override { return now >= due_at_; }
    void expire() override {
        expired_ = true;
        closeSocket(socket_);
    }
    bool expired() const { return expired_; }

private:
    Socket& socket_;
    std::int64_t due_at_ = 0;
    bool expired_ = false;
};

// A client that made it through admission, and the header its backend gets first (empty: none).
struct Admitted {
    StreamPtr stream;
    std::string backend_header;
};

// The client's PROXY header when the listener expects one, then its TLS handshake on a TLS listener,
// all within the handshake time-out. Only a bad PROXY header is reported; a client that fails its
// handshake, leaves or runs out of time is closed without a word. The socket stays the caller's
// unless a stream took it.
Task<Admitted> admitClient(Socket& socket, const RunningTunnel& tunnel, ConnectionFacts* log) {
    const TunnelLimits& limits = tunnel.limits;
    const bool tls = tunnel.listener_tls != nullptr;
    asio::error_code ignored;
    if (log) log->client = peerText(socket.remote_endpoint(ignored));
    if (!tls && !limits.accept_proxy && limits.send_proxy == ProxyVersion::kNone) {
        co_return Admitted{std::make_shared<PlainStream>(std::move(socket)), {}};
    }
    // The addresses are looked up only when a PROXY header needs them.
    tcp::endpoint peer;
    std::optional<ProxyAddress> source;
    if (limits.accept_proxy || limits.send_proxy != ProxyVersion::kNone) peer = socket.remote_endpoint(ignored);
    // A header names whatever address its sender likes, so only a trusted peer may send one; any
    // other is closed before a byte of it is read, and its backend is never dialled.
    if (limits.accept_proxy && !trustedProxySource(limits, peer)) {
        tunnel.warnings->warnCountedAs(
            Message{"Connection from %s on tunnel %s is not from a trusted PROXY source.",
                    {peerText(peer), tunnel.record.Name()},
                    std::nullopt},
            "Connection on tunnel " + tunnel.record.Name() + " is not from a trusted PROXY source.");
        if (log) {
            log->end = ConnectionEnd::kProxy;
            log->reason = "not a trusted PROXY source";
        }
        co_return Admitted{};
    }

    AdmissionDeadline deadline(socket);
    // Only a handshake or a PROXY header has anything to time.
    if (limits.handshake_timeout.count() > 0 && (tls || limits.accept_proxy)) deadline.start(limits.handshake_timeout);

    if (limits.accept_proxy) {
        Result<ProxyHeader> header = co_await readProxyHeader(socket);
        if (!header) {
            const std::string why = deadline.expired() ? "timed out" : header.error().text;
            tunnel.warnings->warnCountedAs(
                Message{"Invalid PROXY protocol header from %s on tunnel %s: %s.",
                        {peerText(peer), tunnel.record.Name(), why},
                        std::nullopt},
                "Invalid PROXY protocol header on tunnel " + tunnel.record.Name() + ": " + why + ".");
            if (log) {
                log->end = ConnectionEnd::kProxy;
                log->reason = why;
            }
            co_return Admitted{};
        }
        // A LOCAL header (the proxy's own check) and one without addresses keep the real peer.
        if (header->endpoints && !header->local) source = header->endpoints->source;
        if (log && source) log->client = proxyPeerText(*source);
    }

    StreamPtr stream;
    // What the handshake shows, filled once and read by the backend's header and the log.
    TLSFacts facts;
    if (tls) {
        // Until its first byte a client holds only its socket: the TLS state is made once there is
        // something to read.
        auto [ec] = co_await socket.async_wait(Socket::wait_read, kTuple);
        if (ec || !socket.is_open()) {
            // Silent until the time-out: a handshake that never began is one that timed out.
            if (deadline.expired()) tunnel.metrics.handshakeFailed(HandshakeFailure::kTimeout);
            if (log) {
                log->tls = TLSFacts{};
                log->end = ConnectionEnd::kHandshake;
                log->reason = deadline.expired() ? "timed out" : "closed before the handshake";
            }
            co_return Admitted{};
        }
        TLSFacts* wanted = limits.send_proxy == ProxyVersion::kV2 || log ? &facts : nullptr;
        Result<StreamPtr> handshake = co_await acceptTLSStream(socket, tunnel.listener_tls, wanted);
        if (!handshake) {
            if (log) {
                log->end = ConnectionEnd::kHandshake;
                log->reason = deadline.expired() ? "timed out" : handshake.error().text;
                log->tls = std::move(facts);
            }
            co_return Admitted{};
        }
        stream = std::move(*handshake);
    } else {
        if (!socket.is_open()) co_return Admitted{};
        stream = std::make_shared<PlainStream>(std::move(socket));
    }
    deadline.stopWatching();

    std::string header;
    if (limits.send_proxy != ProxyVersion::kNone) {
        const tcp::endpoint local = stream->socket().local_endpoint(ignored);
        header = backendProxyHeader(limits.send_proxy, source.value_or(proxyAddressOf(peer)), proxyAddressOf(local),
                                    tls ? &facts : nullptr);
    }
    if (log && tls) log->tls = std::move(facts);
    co_return Admitted{std::move(stream), std::move(header)};
}

// A logged connection's facts, and its relay's tally.
struct LoggedConnection {
    ConnectionFacts facts;
    RelayTally relay;
};

ConnectionEnd relayEnd(RelayTally::End end) {
    switch (end) {
        case RelayTally::End::kBackend: return ConnectionEnd::kBackend;
        case RelayTally::End::kIdle: return ConnectionEnd::kIdle;
        case RelayTally::End::kDrain: return ConnectionEnd::kDrain;
        default: return ConnectionEnd::kClient;
    }
}

// A connection from its acceptance to its end: its tunnel, its slot, its place in the daemon's open
// count and, when the tunnel logs, what it came to. It goes from the handler to the relay, and
// finish() is the one way it ends.
struct Connection {
    explicit Connection(std::shared_ptr<const RunningTunnel> running)
        : tunnel(std::move(running)), slot(tunnel->slots.get()), open(tunnel->open_count) {}

    ConnectionFacts* facts() { return log ? &log->facts : nullptr; }

    std::shared_ptr<const RunningTunnel> tunnel;
    SlotRelease slot;
    OpenCount open;
    // Only a logged connection pays for what the log needs.
    std::unique_ptr<LoggedConnection> log;
};

// A connection's last stage, and the one way it ends, whatever ended it. With both streams it
// relays, and the relay closes them in its own order; otherwise what is open is closed, the backend
// before the client (a client socket that no stream took yet is given as `unadmitted`). Then the
// end is counted and logged; the slot and the place in the open count go last, with the connection.
// One coroutine for both, so that a relay's frame holds nothing more than the relay needs.
Task<> finish(Connection c, StreamPtr client, StreamPtr backend, Socket* unadmitted = nullptr) {
    if (client && backend) {
        co_await pipeAndClose(std::move(client), std::move(backend), c.tunnel->limits.idle_timeout, c.tunnel->metrics,
                              c.log ? &c.log->relay : nullptr, c.tunnel->relays.get());
        if (c.log) {
            c.log->facts.to_backend = c.log->relay.to_backend;
            c.log->facts.to_client = c.log->relay.to_client;
            c.log->facts.end = relayEnd(c.log->relay.end);
        }
    } else {
        if (backend) co_await backend->close();
        if (client) co_await client->close();
        if (unadmitted) closeSocket(*unadmitted);
    }
    c.tunnel->metrics.closed();
    if (c.log) c.tunnel->log->write(c.log->facts);
}

void reportDialFailure(const Error& err, const RunningTunnel& tunnel) {
    tunnel.warnings->warn(Message{"Failed to dial to backend server: %s.", {tunnel.record.Name()}, err});
}

// Admission, then the dial and its report, in a frame of its own that is gone before the relay
// starts. The client stream is null when admission failed; the backend is null when the dial did.
Task<std::pair<StreamPtr, StreamPtr>> admitAndDial(Socket& client, const RunningTunnel& tunnel, ConnectionFacts* log) {
    // The client first: a client that fails or abandons its handshake never reaches the backend.
    Admitted in = co_await admitClient(client, tunnel, log);
    if (!in.stream) co_return std::pair<StreamPtr, StreamPtr>{};
    const auto dial_started = std::chrono::steady_clock::now();
    Result<StreamPtr> dialled =
        co_await dialBackend(tunnel.record, tunnel.backend_tls.get(), tunnel.warnings.get(), in.backend_header);
    if (!dialled) {
        tunnel.metrics.dialFailed(dialFailureOf(dialled.error()));
        reportDialFailure(dialled.error(), tunnel);
        if (log) {
            log->end = ConnectionEnd::kDial;
            log->reason = dialled.error().text;
        }
        co_return std::pair<StreamPtr, StreamPtr>{std::move(in.stream), nullptr};
    }
    tunnel.metrics.dialed(std::chrono::steady_clock::now() - dial_started);
    co_return std::pair<StreamPtr, StreamPtr>{std::move(in.stream), std::move(*dialled)};
}

}  // namespace

Task<> handleConn(Socket client, std::shared_ptr<const RunningTunnel> tunnel) {
    Connection c(std::move(tunnel));
    tuneSocket(client);
    c.tunnel->metrics.opened();
    if (c.tunnel->log) c.log = std::make_unique<LoggedConnection>();
    std::pair<StreamPtr, StreamPtr> streams = co_await admitAndDial(client, *c.tunnel, c.facts());
    if (!streams.first || !streams.second) {
        co_await finish(std::move(c), std::move(streams.first), nullptr, &client);
        co_return;
    }
    // The relay is a task of its own, so that this frame, which held the admission, is gone for as
    // long as the relay lasts.
    auto ex = streams.second->socket().get_executor();
    asio::co_spawn(ex, finish(std::move(c), std::move(streams.first), std::move(streams.second)),
                   abortIfThrown("a relay"));
}

}  // namespace vextrolan

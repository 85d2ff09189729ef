#include "tunnel/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include "common/status.h"
#include "tunnel/address.h"
#include "tunnel/connection_watch.h"
#include "tunnel/dial_failure.h"
#include "tunnel/proxy_exchange.h"
#include "tunnel/relay.h"
#include "tunnel/tls_hooks.h"

namespace vextrolan {

namespace {

// Beyond this a time-out is as good as none, and the timer arithmetic stays in range.
constexpr std::int64_t kLongestTimeout = 10LL * 365 * 24 * 3600;

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

// What the dial's timer must reach; shared with the timer's handler, which may run after the dial
// has finished.
struct DialState {
    explicit DialState(const Executor& ex) : resolver(ex), socket(ex) {}
    Resolver resolver;
    Socket socket;
    bool timed_out = false;
};

Error dialError(const std::string& address, const std::string& why) {
    return Error("dial tcp " + address + ": " + why);
}

}  // namespace

void tuneSocket(Socket& s) {
    asio::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    s.set_option(KeepIdle(15), ignored);
    s.set_option(KeepInterval(15), ignored);
}

DialTimeout dialTimeout(std::int64_t seconds) {
    if (seconds == 0) return {};
    if (seconds < 0) return {DialTimeout::kExpired, {}};
    return {DialTimeout::kAfter, std::chrono::seconds(std::min(seconds, kLongestTimeout))};
}

Task<Status> connectInTurn(Socket& socket, const std::vector<tcp::endpoint>& endpoints, const bool& stop) {
    Status first_error;
    for (const tcp::endpoint& ep : endpoints) {
        if (stop) break;
        asio::error_code ec;
        socket.open(ep.protocol(), ec);
        if (!ec) {
            auto [cec] = co_await socket.async_connect(ep, kTuple);
            ec = cec;
        }
        if (stop) break;
        if (!ec) co_return std::nullopt;
        // The first failure is the one worth reporting; later addresses are only fall-backs.
        if (!first_error) first_error = Error("connect: " + ec.message(), ec.value());
        closeSocket(socket);
    }
    if (!first_error) first_error = Error("no addresses");
    co_return first_error;
}

Task<Result<StreamPtr>> dialBackend(const Tunnel& tunnel, const BackendProfile* backend_tls,
                                    WarningLimiter* warnings, const std::string& proxy_header) {
    const std::string address = joinHostPort(tunnel.Connect.Addr, tunnel.Connect.Port);
    const DialTimeout timeout = dialTimeout(tunnel.Connect.Timeout);
    if (timeout.kind == DialTimeout::kExpired) co_return dialError(address, "i/o timeout");
    Result<HostPort> hp = hostPortOf(tunnel.Connect.Addr, tunnel.Connect.Port);
    if (!hp) co_return dialError(address, hp.error().text);

    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<DialState>(ex);
    // One timer for the whole dial: when it fires it ends whichever step is running.
    Timer timer(ex);
    if (timeout.kind == DialTimeout::kAfter) {
        timer.expires_after(timeout.after);
        timer.async_wait([state](const asio::error_code& ec) {
            if (ec) return;
            state->timed_out = true;
            state->resolver.cancel();
            closeSocket(state->socket);
        });
    }

    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    asio::ip::address literal = asio::ip::make_address(hp->host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, hp->port);
    } else {
        // An empty host is this machine (loopback); names go through the system resolver.
        auto [rec, results] = co_await state->resolver.async_resolve(
            hp->host, std::to_string(hp->port), Resolver::numeric_service, kTuple);
        if (state->timed_out) co_return dialError(address, "i/o timeout");
        if (rec) {
            timer.cancel();
            co_return dialError(address, "lookup " + hp->host + ": " + rec.message());
        }
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    Status failed = co_await connectInTurn(state->socket, endpoints, state->timed_out);
    if (state->timed_out) co_return dialError(address, "i/o timeout");
    if (failed) {
        timer.cancel();
        co_return dialError(address, failed->text);
    }
    tuneSocket(state->socket);

    // The PROXY header goes first on the TCP connection, before any TLS, within the same time-out.
    if (!proxy_header.empty()) {
        Status sent = co_await sendProxyHeader(state->socket, proxy_header);
        if (state->timed_out) co_return dialError(address, "i/o timeout");
        if (sent) {
            timer.cancel();
            co_return dialError(address, sent->text);
        }
    }

    if (backend_tls) {
        Result<StreamPtr> tls = co_await handshakeBackendTLS(state->socket, *backend_tls, warnings);
        const bool timed_out = state->timed_out;
        timer.cancel();
        closeSocket(state->socket);  // a no-op once the stream took the socket
        if (timed_out) co_return dialError(address, "i/o timeout");
        co_return tls;
    }
    timer.cancel();
    co_return StreamPtr(std::make_shared<PlainStream>(std::move(state->socket)));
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
// handshake, leaves or runs out of time is closed without a word.
Task<Admitted> admitClient(Socket socket, const RunningTunnel& tunnel, ConnectionFacts* log) {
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
                    {peerText(peer), tunnel.record.Name()}, std::nullopt},
            "Connection on tunnel " + tunnel.record.Name() + " is not from a trusted PROXY source.");
        if (log) {
            log->end = "proxy";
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
                        {peerText(peer), tunnel.record.Name(), why}, std::nullopt},
                "Invalid PROXY protocol header on tunnel " + tunnel.record.Name() + ": " + why + ".");
            if (log) {
                log->end = "proxy";
                log->reason = why;
            }
            co_return Admitted{};
        }
        // A LOCAL header (the proxy's own check) and one without addresses keep the real peer.
        if (header->endpoints && !header->local) source = header->endpoints->source;
        if (log && source) log->client = proxyPeerText(*source);
    }

    StreamPtr stream;
    ClientTLSFacts facts;
    if (tls) {
        // Until its first byte a client holds only its socket: the TLS state is made once there is
        // something to read.
        auto [ec] = co_await socket.async_wait(Socket::wait_read, kTuple);
        if (ec || !socket.is_open()) {
            // Silent until the time-out: a handshake that never began is one that timed out.
            if (deadline.expired()) tunnel.metrics.handshakeFailed(HandshakeFailure::kTimeout);
            if (log) {
                log->tls = true;
                log->end = "handshake";
                log->reason = deadline.expired() ? "timed out" : "closed before the handshake";
            }
            co_return Admitted{};
        }
        ClientTLSFacts* wanted = limits.send_proxy == ProxyVersion::kV2 || log ? &facts : nullptr;
        Result<StreamPtr> handshake = co_await acceptClientTLS(socket, tunnel.listener_tls, wanted);
        if (!handshake) {
            if (log) {
                log->tls = true;
                log->end = "handshake";
                log->reason = deadline.expired() ? "timed out" : handshake.error().text;
                log->sni = std::move(facts.server_name);
                log->client_cert = std::move(facts.common_name);
            }
            co_return Admitted{};
        }
        stream = std::move(*handshake);
        if (log) {
            log->tls = true;
            log->version = facts.version;
            log->cipher = facts.cipher;
            log->sni = facts.server_name;
            log->client_cert = facts.common_name;
        }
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
    co_return Admitted{std::move(stream), std::move(header)};
}

// A logged connection's facts, and its relay's tally.
struct LoggedConnection {
    ConnectionFacts facts;
    RelayTally relay;
};

const char* relayEnd(RelayTally::End end) {
    switch (end) {
        case RelayTally::End::kBackend: return "backend";
        case RelayTally::End::kIdle: return "idle";
        case RelayTally::End::kDrain: return "drain";
        default: return "client";
    }
}

void reportDialFailure(const Error& err, const RunningTunnel& tunnel) {
    tunnel.warnings->warn(Message{"Failed to dial to backend server: %s.", {tunnel.record.Name()}, err});
}

// Admission, then the dial and its report, in a frame of its own that is gone before the relay
// starts. The client stream is null when admission failed; the backend is null when the dial did.
Task<std::pair<StreamPtr, StreamPtr>> admitAndDial(Socket client, const RunningTunnel& tunnel, ConnectionFacts* log) {
    // The client first: a client that fails or abandons its handshake never reaches the backend.
    Admitted in = co_await admitClient(std::move(client), tunnel, log);
    if (!in.stream) co_return std::pair<StreamPtr, StreamPtr>{};
    const auto dial_started = std::chrono::steady_clock::now();
    Result<StreamPtr> dialled =
        co_await dialBackend(tunnel.record, tunnel.backend_tls.get(), tunnel.warnings.get(), in.backend_header);
    if (!dialled) {
        tunnel.metrics.dialFailed(dialFailureOf(dialled.error()));
        reportDialFailure(dialled.error(), tunnel);
        if (log) {
            log->end = "dial";
            log->reason = dialled.error().text;
        }
        co_return std::pair<StreamPtr, StreamPtr>{std::move(in.stream), nullptr};
    }
    tunnel.metrics.dialed(std::chrono::steady_clock::now() - dial_started);
    co_return std::pair<StreamPtr, StreamPtr>{std::move(in.stream), std::move(*dialled)};
}

}  // namespace

namespace {

// What is left of a connection once it is admitted and its backend dialled: the relay, then the end
// of the connection's count, its log line and its slot.
Task<> relayConnection(StreamPtr client, StreamPtr backend, std::shared_ptr<const RunningTunnel> tunnel,
                       [[maybe_unused]] SlotRelease slot, [[maybe_unused]] OpenCount open,
                       std::unique_ptr<LoggedConnection> log) {
    co_await pipeAndClose(std::move(client), std::move(backend), tunnel->limits.idle_timeout, tunnel->metrics,
                          log ? &log->relay : nullptr, tunnel->relays.get());
    tunnel->metrics.closed();
    if (log) {
        log->facts.to_backend = log->relay.to_backend;
        log->facts.to_client = log->relay.to_client;
        log->facts.end = relayEnd(log->relay.end);
        tunnel->log->write(log->facts);
    }
}

}  // namespace

Task<> handleConn(Socket client, std::shared_ptr<const RunningTunnel> tunnel) {
    SlotRelease slot(tunnel->slots.get());
    OpenCount open(tunnel->open_count);
    tuneSocket(client);
    tunnel->metrics.opened();
    // Only a logged connection pays for what the log needs.
    std::unique_ptr<LoggedConnection> log;
    if (tunnel->log) log = std::make_unique<LoggedConnection>();
    std::pair<StreamPtr, StreamPtr> streams =
        co_await admitAndDial(std::move(client), *tunnel, log ? &log->facts : nullptr);
    if (!streams.first) {
        tunnel->metrics.closed();
        if (log) tunnel->log->write(log->facts);
        co_return;
    }
    if (!streams.second) {
        co_await streams.first->close();
        tunnel->metrics.closed();
        if (log) tunnel->log->write(log->facts);
        co_return;
    }
    // The relay is a task of its own, so that this frame, which held the admission, is gone for as
    // long as the relay lasts.
    auto ex = streams.second->socket().get_executor();
    asio::co_spawn(ex,
                   relayConnection(std::move(streams.first), std::move(streams.second), std::move(tunnel),
                                   std::move(slot), std::move(open), std::move(log)),
                   abortIfThrown("a relay"));
}

}  // namespace vextrolan

#include "tunnel/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <vector>

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include "common/status.h"
#include "tunnel/address.h"
#include "tunnel/dial_failure.h"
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

Task<Result<StreamPtr>> dialBackend(const Tunnel& tunnel, const BackendProfile* backend_tls) {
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

    if (backend_tls) {
        Result<StreamPtr> tls = co_await handshakeBackendTLS(state->socket, *backend_tls);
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

void reportDialFailure(const Error& err, const Tunnel& tunnel) {
    warnError(err, "Failed to dial to backend server: %s.", {tunnel.Name()});
}

// The dial and its report, in a frame of its own that is gone before the relay starts.
Task<StreamPtr> dialOrReport(std::shared_ptr<const RunningTunnel> tunnel) {
    const auto dial_started = std::chrono::steady_clock::now();
    Result<StreamPtr> dialled = co_await dialBackend(tunnel->record, tunnel->backend_tls.get());
    if (!dialled) {
        tunnel->metrics.dialFailed(dialFailureOf(dialled.error()));
        reportDialFailure(dialled.error(), tunnel->record);
        co_return nullptr;
    }
    tunnel->metrics.dialed(std::chrono::steady_clock::now() - dial_started);
    co_return std::move(*dialled);
}

}  // namespace

Task<> handleConn(StreamPtr client, std::shared_ptr<const RunningTunnel> tunnel) {
    tuneSocket(client->socket());
    tunnel->metrics.opened();
    StreamPtr backend = co_await dialOrReport(tunnel);
    if (!backend) {
        co_await client->close();
        tunnel->metrics.closed();
        co_return;
    }
    co_await pipeAndClose(std::move(client), std::move(backend), tunnel->metrics);
    tunnel->metrics.closed();
}

}  // namespace vextrolan

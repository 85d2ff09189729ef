#include "tunnel/runtime.h"

#include <pthread.h>
#include <atomic>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>

#include "common/ansi.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "tunnel/address.h"
#include "tunnel/connection.h"
#include "tunnel/engine.h"
#include "tunnel/metrics_start.h"
#include "tunnel/service_notify.h"
#include "net/stream.h"
#include "tls/context.h"
#include "tunnel/tls_hooks.h"
#include "tunnel/warning_limit.h"

// g++ 12 matches Asio's coroutine frame operator delete against the aligned_alloc inside its
// operator new and warns, though the two are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vextrolan {

std::chrono::milliseconds AcceptBackoff::failed(int err) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
}

namespace {

Error listenError(const std::string& address, const std::string& why) {
    return Error("listen tcp " + address + ": " + why);
}

}  // namespace

Result<Acceptor> listenOnFirst(const Executor& ex, const std::vector<tcp::endpoint>& candidates, bool every_address,
                               const std::string& address) {
    Status first_error;
    for (const tcp::endpoint& ep : candidates) {
        Acceptor acceptor(ex);
        asio::error_code oec;
        const char* step = "socket";
        acceptor.open(ep.protocol(), oec);
        if (!oec && ep.address().is_v6() && every_address) acceptor.set_option(asio::ip::v6_only(false), oec);
        if (!oec) acceptor.set_option(asio::socket_base::reuse_address(true), oec);
        if (!oec) {
            step = "bind";
            acceptor.bind(ep, oec);
        }
        if (!oec) {
            step = "listen";
            acceptor.listen(asio::socket_base::max_listen_connections, oec);
        }
        if (!oec) return acceptor;
        if (!first_error) first_error = listenError(address, std::string(step) + ": " + oec.message());
        // The IPv4 fall-back is only for a system without IPv6.
        if (oec != asio::error::address_family_not_supported) break;
    }
    return *first_error;
}

std::vector<tcp::endpoint> listenCandidatesWithoutLookup(const HostPort& hp) {
    std::vector<tcp::endpoint> candidates;
    asio::error_code ec;
    if (hp.host.empty()) {
        candidates.emplace_back(asio::ip::address_v6::any(), hp.port);
        candidates.emplace_back(asio::ip::address_v4::any(), hp.port);
    } else if (asio::ip::address literal = asio::ip::make_address(hp.host, ec); !ec) {
        candidates.emplace_back(literal, hp.port);
    }
    return candidates;
}

Task<Result<Acceptor>> openListener(const std::string& host, std::int64_t port, const std::string& address) {
    Result<HostPort> hp = hostPortOf(host, port);
    if (!hp) co_return listenError(address, hp.error().text);
    auto ex = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> candidates = listenCandidatesWithoutLookup(*hp);
    if (candidates.empty()) {
        Resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                              Resolver::passive | Resolver::numeric_service,
                                                              kTuple);
        if (rec) co_return listenError(address, "lookup " + hp->host + ": " + rec.message());
        if (results.empty()) co_return listenError(address, "lookup " + hp->host + ": no addresses");
        candidates.push_back(results.begin()->endpoint());
    }

    co_return listenOnFirst(ex, candidates, hp->host.empty(), address);
}

namespace {

// SIGINT, SIGTERM and SIGQUIT are blocked in every thread and taken by the main thread with
// sigwait, which is the signal queue; blocking must happen before the first other thread starts
// so that every thread inherits it.
sigset_t terminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

bool usesTLS(const TunnelPlan& t) { return t.listener_tls || t.backend_tls; }

}  // namespace

Daemon::Daemon(std::size_t threads, const ProcessPlan& process, std::size_t tunnels)
    : pool_(threads), connection_log_(process.connection_log), strict_(process.strict) {
    active_.store(static_cast<std::int64_t>(tunnels));
    starting_.store(static_cast<std::int64_t>(tunnels));
}

void Daemon::tunnelSettled() {
    if (starting_.fetch_sub(1) - 1 != 0) return;
    if (strict_) report(Level::kSuccess, "Start successfully.", {});
    if (active_.load() > 0) notifyReady();
}

void Daemon::tunnelFailed(const std::string& name, const Error& err) {
    if (strict_) abortWithError(err, kLaunch, "Failed to start tunnel: %s.", {name});
    warnError(err, "Failed to start tunnel: %s.", {name});
    if (active_.fetch_sub(1) - 1 == 0) abortWith(kLaunch, "No tunnels were activated.");
    tunnelSettled();
}

asio::io_context& Daemon::nextContext() {
    return pool_.at(next_context_.fetch_add(1, std::memory_order_relaxed));
}

Task<> initTunnel(TunnelPlan plan, Daemon& daemon) {
    const Tunnel& tunnel = plan.record;
    const std::string address = joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port);

    // The plan was made before any tunnel ran; its reports come from the tunnel's task, in the order
    // the tunnel's checks made them.
    if (!plan.invalid.empty() && !plan.invalid.front().after_warnings) abortWith(kFiles, plan.invalid.front().message);
    for (const Message& m : plan.warnings) warn(m);
    if (!plan.invalid.empty()) abortWith(kFiles, plan.invalid.front().message);
    if (plan.failed) {
        daemon.tunnelFailed(plan.name, *plan.failed);
        co_return;
    }

    Result<Acceptor> listener = co_await openListener(tunnel.Listen.Addr, tunnel.Listen.Port, address);
    if (!listener) {
        daemon.tunnelFailed(plan.name, listener.error());
        co_return;
    }
    daemon.tunnelSettled();

    auto ex = co_await asio::this_coro::executor;
    const std::string name = plan.name;
    auto running = std::make_shared<RunningTunnel>();
    running->metrics = TunnelMetrics::of(name);
    running->record = std::move(plan.record);
    running->listener_tls = std::move(plan.listener_tls);
    running->backend_tls = std::move(plan.backend_tls);
    running->limits = plan.limits;
    // The tunnel's warnings of connections and accepts, bounded; it lives as long as the process.
    running->warnings = std::make_unique<WarningLimiter>(name, ex);
    if (daemon.connectionLog()) running->log = std::make_unique<ConnectionLog>(name, ex);
    if (running->limits.max_connections > 0) {
        running->slots = std::make_unique<ConnectionSlots>(running->limits.max_connections, ex);
    }
    ConnectionSlots* slots = running->slots.get();
    WarningLimiter& warnings = *running->warnings;
    const TunnelMetrics metrics = running->metrics;
    std::shared_ptr<const RunningTunnel> shared = std::move(running);

    Timer pause(ex);
    AcceptBackoff backoff;
    for (;;) {
        if (slots) {
            // Clients beyond the limit wait in the kernel's backlog until a connection ends.
            co_await slots->waitForSlot();
        }
        // The accepted socket belongs to the next context in turn, where its handler runs. The turn
        // is shared by all tunnels, so connections that chain through two tunnels of this process
        // land on different threads.
        asio::io_context& target = daemon.nextContext();
        auto [ec, socket] = co_await listener->async_accept(target, kTuple);
        if (ec) {
            metrics.acceptFailed();
            warnings.warn(Message{"Failed to build connect from client: %s.", {name}, Error(ec.message(), ec.value())});
            std::chrono::milliseconds wait = backoff.failed(ec.value());
            if (wait.count() > 0) {
                pause.expires_after(wait);
                co_await pause.async_wait(kTuple);
            }
            continue;
        }
        backoff.succeeded();
        metrics.accepted();
        if (slots) slots->take();
        asio::co_spawn(target, handleConn(std::move(socket), shared), abortIfThrown("a connection handler"));
    }
}

void runDaemon(bool show_pid) {
    if (show_pid) {
        std::string pid = std::to_string(::getpid());
        if (monoOutput) {
            writeOut("\nVextrolan PID: " + pid + "\n");
        } else {
            writeOut("\n" + painted("38;5;27;1", "Vextrolan PID: ") + painted("38;5;13", pid) + "\n");
        }
    }

    sigset_t signals = terminatingSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer that goes away mid-write must only fail that write.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    const Config& config = globalConfig;
    const ProcessPlan process = processPlan(config);
    if (!process.threads) abortWithError(process.threads.error(), kFiles, "The threads setting is invalid.");
    const std::vector<Tunnel> tunnels = config.Tunnels.value_or(std::vector<Tunnel>{});
    // Lives until the process ends; never destroyed, so no thread outlives its context.
    auto* daemon = new Daemon(process.threads->value_or(defaultContextCount()), process, tunnels.size());
    ContextPool& pool = daemon->pool();
    startMetrics(config, tunnels, pool);
    // After the metrics start, which makes the counters that the listeners' handshakes count into.
    RuntimePlan plan = makePlan(config, handshakeCounter);
    // Each thread has TLS state of its own; it is made before the first connection arrives.
    if (std::any_of(plan.tunnels.begin(), plan.tunnels.end(), usesTLS)) {
        for (std::size_t i = 0; i < pool.size(); ++i) asio::post(pool.at(i), prepareThreadLibrary);
    }
    for (std::size_t i = 0; i < plan.tunnels.size(); ++i) {
        asio::co_spawn(pool.at(i), initTunnel(std::move(plan.tunnels[i]), *daemon), abortIfThrown("a tunnel"));
    }
    // The tasks are started (queued on their contexts) but run only once the threads do, so the
    // success line always comes before any tunnel's report and never after its abort. In strict
    // mode it waits for every tunnel to listen.
    if (!process.strict || tunnels.empty()) report(Level::kSuccess, "Start successfully.", {});
    if (tunnels.empty()) notifyReady();
    pool.start();

    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    (void)notifyServiceManager("STOPPING=1");
    writeOut("\n");
    exitProcess(kOk);
}

}  // namespace vextrolan

#include "services/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <cerrno>
#include <latch>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/ansi.h"
#include "common/error_stream.h"
#include "common/printf_format.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "common/user_ids.h"
#include "net/stream.h"
#include "services/metrics_start.h"
#include "services/service_notify.h"
#include "tls/context.h"
#include "tunnel/address.h"
#include "tunnel/connection.h"
#include "tunnel/engine.h"
#include "tunnel/warning_limit.h"

namespace vextrolan {

std::chrono::milliseconds AcceptBackoff::failed(int err) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
}

namespace {

Error listenError(const std::string& address, const std::string& why, int err = 0) {
    return Error("listen tcp " + address + ": " + why, err);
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
        if (!first_error) first_error = listenError(address, std::string(step) + ": " + oec.message(), oec.value());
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

Result<Acceptor> openListenerNow(const Executor& ex, const std::string& host, std::int64_t port,
                                 const std::string& address) {
    Result<HostPort> hp = hostPortOf(host, port);
    if (!hp) return listenError(address, hp.error().text);
    std::vector<tcp::endpoint> candidates = listenCandidatesWithoutLookup(*hp);
    if (candidates.empty()) {
        asio::error_code ec;
        Resolver resolver(ex);
        auto results =
            resolver.resolve(hp->host, std::to_string(hp->port), Resolver::passive | Resolver::numeric_service, ec);
        if (ec) return listenError(address, "lookup " + hp->host + ": " + ec.message());
        if (results.empty()) return listenError(address, "lookup " + hp->host + ": no addresses");
        candidates.push_back(results.begin()->endpoint());
    }
    return listenOnFirst(ex, candidates, hp->host.empty(), address);
}

Task<Result<Acceptor>> openListener(const std::string& host, std::int64_t port, const std::string& address) {
    Result<HostPort> hp = hostPortOf(host, port);
    if (!hp) co_return listenError(address, hp.error().text);
    auto ex = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> candidates = listenCandidatesWithoutLookup(*hp);
    if (candidates.empty()) {
        Resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                              Resolver::passive | Resolver::numeric_service, kTuple);
        if (rec) co_return listenError(address, "lookup " + hp->host + ": " + rec.message());
        if (results.empty()) co_return listenError(address, "lookup " + hp->host + ": no addresses");
        candidates.push_back(results.begin()->endpoint());
    }

    co_return listenOnFirst(ex, candidates, hp->host.empty(), address);
}

namespace {

// SIGINT, SIGTERM and SIGQUIT (the end) and SIGHUP (a reload) are blocked in every thread and taken
// by the main thread with sigwait, which is the signal queue; blocking must happen before the first
// other thread starts so that every thread inherits it. A hang-up that comes during a reload stays
// pending and is taken after it.
sigset_t daemonSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

bool usesTLS(const TunnelPlan& t) { return t.listener_tls || t.backend_tls; }

// A stop's drain: returns once no connection is open, the time-out has passed or another terminating
// signal came. A hang-up meanwhile is dropped: the process is going.
void waitForConnections(const Daemon& daemon, const sigset_t& signals, std::chrono::seconds limit) {
    using namespace std::chrono;
    constexpr nanoseconds kPoll = milliseconds(20);
    const steady_clock::time_point until = steady_clock::now() + limit;
    while (daemon.openConnections() > 0) {
        const nanoseconds left = until - steady_clock::now();
        if (left <= nanoseconds(0)) return;
        const nanoseconds step = std::min(left, kPoll);
        const timespec wait{0, static_cast<long>(step.count())};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig > 0 && sig != SIGHUP) return;
    }
}

}  // namespace

Daemon::Daemon(std::size_t threads, const ProcessPlan& process, const Config& config)
    : pool_(threads),
      connection_log_(process.connection_log),
      strict_(process.strict),
      drain_timeout_(process.drain_timeout ? *process.drain_timeout : std::chrono::seconds(0)),
      start_drained_(drain_timeout_.count() > 0) {
    started_.User = config.User;
    started_.Group = config.Group;
    started_.Threads = config.Threads;
    const std::size_t tunnels = config.Tunnels ? config.Tunnels->size() : 0;
    tunnels_ = static_cast<std::int64_t>(tunnels);
    active_.store(tunnels_);
    starting_.store(tunnels_);
}

void Daemon::tunnelSettled() {
    if (starting_.fetch_sub(1) - 1 != 0) return;
    if (strict_) report(Level::kSuccess, "Start successfully.", {});
    const std::int64_t active = active_.load();
    if (active == 0) return;
    if (active == tunnels_) {
        notifyReady();
        return;
    }
    // A partial start: the service runs, and its status says what is missing.
    std::string status =
        std::to_string(tunnels_ - active) + " of " + std::to_string(tunnels_) + " tunnels failed to start; the first: ";
    {
        std::lock_guard<std::mutex> hold(lock_);
        status += first_failure_;
    }
    notifyReady(status);
}

void Daemon::tunnelFailed(const std::string& name, const Error& err) {
    if (strict_) abortWithError(err, kLaunch, "Failed to start tunnel: %s.", {name});
    warnError(err, "Failed to start tunnel: %s.", {name});
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (first_failure_.empty()) first_failure_ = name + ": " + err.text;
        ++failed_;
    }
    if (active_.fetch_sub(1) - 1 == 0) abortWith(kLaunch, "No tunnels were activated.");
    tunnelSettled();
}

Readiness Daemon::readiness() {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
        return {false, formatText("Not ready: the process is stopping; open connections: %d.", {openConnections()})};
    }
    if (reloading_.load(std::memory_order_relaxed)) return {false, "Not ready: a reload is being applied."};
    // A failure is named even while other tunnels start: it will not mend by waiting.
    if (failed_ > 0) {
        return {false, formatText("Not ready: %d of %d tunnels failed to start; the first: %s.",
                                  {failed_, tunnels_, first_failure_})};
    }
    if (const std::int64_t starting = starting_.load(); starting > 0) {
        return {false, formatText("Not ready: %d of %d tunnels are still starting.", {starting, tunnels_})};
    }
    return {true, "Ready: every tunnel listens."};
}

asio::io_context& Daemon::nextContext() { return pool_.at(next_context_.fetch_add(1, std::memory_order_relaxed)); }

namespace {

std::string listenKey(const Tunnel& t) { return t.Listen.Addr + "\n" + std::to_string(t.Listen.Port); }

// The tunnel's settings as written and loaded, without what decoding made of them: two records
// that give the same text run alike.
bool sameSettings(const Tunnel& a, const Tunnel& b) {
    auto text = [](const Tunnel& t) {
        Config c;
        c.Tunnels = std::vector<Tunnel>{t};
        return encodeJson(c, "");
    };
    return text(a) == text(b);
}

// What a tunnel's connections run with, on the executor of its accept loop. The bounded warnings and
// the log of an earlier plan go on while the tunnel's name stays (they name it), and so do its slots
// while max-connections stays. With a drain time-out (drained) its relays are kept in a group, which
// a reload that removes the tunnel ends; without one a relay keeps nothing for it.
std::shared_ptr<const RunningTunnel> runningOf(TunnelPlan plan, const Executor& ex, bool connection_log,
                                               std::atomic<std::int64_t>* open_count, bool drained,
                                               const RunningTunnel* earlier) {
    const RunningTunnel* previous = earlier && earlier->record.Name() == plan.name ? earlier : nullptr;
    auto running = std::make_shared<RunningTunnel>();
    running->open_count = open_count;
    // The listener's relays, whatever their plan.
    if (drained) running->relays = earlier && earlier->relays ? earlier->relays : std::make_shared<RelayGroup>();
    running->metrics = TunnelMetrics::of(plan.name);
    running->listener_tls = std::move(plan.listener_tls);
    running->backend_tls = std::move(plan.backend_tls);
    running->limits = plan.limits;
    running->warnings = previous ? previous->warnings : std::make_shared<WarningLimiter>(plan.name, ex);
    if (connection_log) {
        running->log = previous && previous->log ? previous->log : std::make_shared<ConnectionLog>(plan.name);
    }
    const std::int64_t max = running->limits.max_connections;
    if (earlier && earlier->slots && earlier->limits.max_connections == max) {
        running->slots = earlier->slots;
    } else if (max > 0) {
        running->slots = std::make_shared<ConnectionSlots>(max, ex);
    }
    running->record = std::move(plan.record);
    return running;
}

// An accepted client's handler starts on its own loop, holding one of the tunnel's slots if it has them.
void startConnection(const std::shared_ptr<const RunningTunnel>& tunnel, Socket socket, asio::io_context& target) {
    tunnel->metrics.accepted();
    if (tunnel->slots) tunnel->slots->take();
    asio::co_spawn(target, handleConn(std::move(socket), tunnel), abortIfThrown("a connection handler"));
}

}  // namespace

// A tunnel whose listener is open. `current` and `closing` belong to the accept loop's thread;
// `planned` (what the loop was last given) and the key belong to the daemon, under its lock.
struct ListeningTunnel {
    ListeningTunnel(asio::io_context& c, Acceptor a, std::string k)
        : context(c), listener(std::move(a)), key(std::move(k)) {}
    asio::io_context& context;
    Acceptor listener;
    const std::string key;
    std::shared_ptr<const RunningTunnel> current;
    bool closing = false;
    std::shared_ptr<const RunningTunnel> planned;

    // From the loop's thread: new clients are refused by the kernel from now on, and the accept
    // loop ends.
    void stopAccepting() {
        closing = true;
        asio::error_code ignored;
        listener.close(ignored);
    }
};

void Daemon::endAccepting(ListeningTunnel& lt) {
    if (!lt.closing && lt.current) {
        const RunningTunnel& tunnel = *lt.current;
        asio::error_code ec;
        lt.listener.non_blocking(true, ec);
        // Clients beyond max-connections are left in the backlog, as while the tunnel runs.
        while (!ec && !(tunnel.slots && tunnel.slots->held() >= tunnel.limits.max_connections)) {
            asio::io_context& target = nextContext();
            Socket socket(target);
            lt.listener.accept(socket, ec);
            if (!ec) startConnection(lt.current, std::move(socket), target);
        }
    }
    lt.stopAccepting();
}

void Daemon::listening(const std::shared_ptr<ListeningTunnel>& tunnel) {
    std::lock_guard<std::mutex> hold(lock_);
    tunnel->planned = tunnel->current;
    listening_.push_back(tunnel);
    // From the tunnel's own loop, so its listener may be closed here.
    if (stopping_) endAccepting(*tunnel);
}

void Daemon::closeListeners() {
    std::vector<std::shared_ptr<ListeningTunnel>> open;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        open = listening_;
    }
    std::latch closed(static_cast<std::ptrdiff_t>(open.size()));
    for (const std::shared_ptr<ListeningTunnel>& lt : open) {
        asio::post(lt->context, [this, lt, &closed] {
            endAccepting(*lt);
            closed.count_down();
        });
    }
    closed.wait();
    // A connection accepted before its listener closed is queued to start on its loop before this
    // turn, or (an accept that completed just before the close) is handed on by its accept loop in
    // the first turn and starts before the second; after two turns of every loop the count holds
    // every connection there is.
    for (int turn = 0; turn < 2; ++turn) {
        std::latch started(static_cast<std::ptrdiff_t>(pool_.size()));
        for (std::size_t i = 0; i < pool_.size(); ++i) asio::post(pool_.at(i), [&started] { started.count_down(); });
        started.wait();
    }
}

Task<> Daemon::acceptLoop(std::shared_ptr<ListeningTunnel> lt) {
    auto ex = co_await asio::this_coro::executor;
    Timer pause(ex);
    AcceptBackoff backoff;
    for (;;) {
        std::shared_ptr<const RunningTunnel> tunnel = lt->current;
        if (tunnel->slots) {
            // Clients beyond the limit wait in the kernel's backlog until a connection ends.
            co_await tunnel->slots->waitForSlot();
        }
        // The accepted socket belongs to the next context in turn, where its handler runs.
        asio::io_context& target = nextContext();
        auto [ec, socket] = co_await lt->listener.async_accept(target, kTuple);
        if (lt->closing) {
            // Accepted just before the listener closed: dropping it would reset the client.
            if (!ec) startConnection(lt->current, std::move(socket), target);
            co_return;
        }
        // A reload may have come while the accept waited: the connection gets the newest settings.
        tunnel = lt->current;
        if (ec) {
            tunnel->metrics.acceptFailed();
            tunnel->warnings->warn(Message{
                "Failed to build connect from client: %s.", {tunnel->record.Name()}, Error(ec.message(), ec.value())});
            std::chrono::milliseconds wait = backoff.failed(ec.value());
            if (wait.count() > 0) {
                pause.expires_after(wait);
                co_await pause.async_wait(kTuple);
            }
            continue;
        }
        backoff.succeeded();
        startConnection(tunnel, std::move(socket), target);
    }
}

Task<> initTunnel(TunnelPlan plan, Daemon& daemon) {
    const std::string address = joinHostPort(plan.record.Listen.Addr, plan.record.Listen.Port);

    // The plan was made before any tunnel ran; its reports come from the tunnel's task, in the order
    // the tunnel's checks made them.
    if (!plan.invalid.empty() && !plan.invalid.front().after_warnings) abortWith(kFiles, plan.invalid.front().message);
    for (const Message& m : plan.warnings) warn(m);
    if (!plan.invalid.empty()) abortWith(kFiles, plan.invalid.front().message);
    if (plan.failed) {
        daemon.tunnelFailed(plan.name, *plan.failed);
        co_return;
    }

    Result<Acceptor> listener = co_await openListener(plan.record.Listen.Addr, plan.record.Listen.Port, address);
    if (!listener) {
        daemon.tunnelFailed(plan.name, listener.error());
        co_return;
    }
    // Up before the service manager hears that the process is ready.
    TunnelMetrics::of(plan.name).listening();
    daemon.tunnelSettled();

    auto ex = co_await asio::this_coro::executor;
    auto lt = std::make_shared<ListeningTunnel>(ex.context(), std::move(*listener), listenKey(plan.record));
    lt->current =
        runningOf(std::move(plan), ex, daemon.connectionLog(), daemon.openCount(), daemon.startDrained(), nullptr);
    daemon.listening(lt);
    co_await daemon.acceptLoop(std::move(lt));
}

PreparedReload Daemon::prepareReload(const Config& config) {
    PreparedReload out;
    const ProcessPlan process = processPlan(config);
    for (const InvalidSetting& r : process.refusals()) out.problems.push_back({std::nullopt, "", r.key, r.message});
    if (process.drain_timeout) out.drain_timeout = *process.drain_timeout;
    auto restart = [&out](bool changed, const char* key) {
        if (changed)
            out.notices.push_back(Message{"The %s setting changes only with a restart.", {std::string(key)}, {}});
    };
    // The start fills in an unset user with the one running it, and the running record holds that.
    std::string user = config.User;
    if (Result<std::string> name = currentUserName(); user.empty() && name) user = *name;
    restart(user != started_.User, "user");
    restart(config.Group != started_.Group, "group");
    restart(config.Threads != started_.Threads, "threads");
    restart(process.connection_log != connection_log_, "connection-log");
    if (process.metrics) {
        // The counters are made at start for the tunnels of the start, so an endpoint can move but
        // not come or go.
        restart(process.metrics->has_value() != metricsRunning(), "metrics");
        Result<std::optional<MetricsMove>> move = prepareMetricsMove(*process.metrics);
        if (!move) {
            out.problems.push_back(
                {std::nullopt,
                 "",
                 "metrics",
                 {"Failed to start the metrics endpoint on %s.", {metricsAddress(**process.metrics)}, move.error()}});
        } else {
            out.metrics = std::move(*move);
        }
    }

    // New and renamed tunnels are counted from their first connection, their handshakes too.
    if (config.Tunnels) {
        for (const Tunnel& t : *config.Tunnels) TunnelMetrics::add(t.Name());
    }
    RuntimePlan plan = makePlan(config, handshakeCounter);
    std::vector<std::shared_ptr<ListeningTunnel>> running;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running = listening_;
    }
    std::vector<bool> matched(running.size(), false);
    for (std::size_t i = 0; i < plan.tunnels.size(); ++i) {
        TunnelPlan& t = plan.tunnels[i];
        for (const InvalidSetting& invalid : t.invalid)
            out.problems.push_back({i, invalid.side, invalid.key, invalid.message});
        if (t.failed) out.problems.push_back({i, "listen", "", {"Failed to start tunnel: %s.", {t.name}, *t.failed}});
        if (!t.startable()) continue;

        const std::string key = listenKey(t.record);
        std::size_t at = 0;
        while (at < running.size() && (matched[at] || running[at]->key != key)) ++at;
        if (at < running.size()) {
            matched[at] = true;
            std::shared_ptr<const RunningTunnel> before;
            {
                std::lock_guard<std::mutex> hold(lock_);
                before = running[at]->planned;
            }
            if (sameSettings(before->record, t.record)) {
                ++out.kept;
                continue;
            }
            // Clients resume sessions whose tickets the listener issued before.
            if (t.listener_tls && before->listener_tls) (void)t.listener_tls->shareTicketKeys(*before->listener_tls);
            out.changed.push_back({running[at], std::move(t)});
            continue;
        }
        // A new tunnel's listener is open before anything changes, so that a port in use fails the
        // whole reload.
        asio::io_context& context = pool_.at(next_context_.fetch_add(1, std::memory_order_relaxed));
        const std::string address = joinHostPort(t.record.Listen.Addr, t.record.Listen.Port);
        Result<Acceptor> listener =
            openListenerNow(context.get_executor(), t.record.Listen.Addr, t.record.Listen.Port, address);
        if (!listener) {
            out.problems.push_back({i, "listen", "", {"Failed to start tunnel: %s.", {t.name}, listener.error()}});
            continue;
        }
        auto lt = std::make_shared<ListeningTunnel>(context, std::move(*listener), key);
        out.added.push_back({std::move(lt), std::move(t)});
    }
    for (std::size_t k = 0; k < running.size(); ++k) {
        if (!matched[k]) out.removed.push_back(running[k]);
    }
    return out;
}

std::shared_ptr<const KeyPair> Daemon::decodedPair(const CertKeyPair& pair) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::shared_ptr<ListeningTunnel>& lt : listening_) {
        const Tunnel& t = lt->planned->record;
        for (const OptList<CertKeyPair>* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
            if (!*certs) continue;
            for (const CertKeyPair& p : **certs) {
                if (p.Decoded && p.CertPem == pair.CertPem && p.KeyPem == pair.KeyPem) return p.Decoded;
            }
        }
    }
    return nullptr;
}

void Daemon::applyReload(PreparedReload& prepared) {
    if (prepared.metrics) applyMetricsMove(std::move(*prepared.metrics));
    // The changes are made on the loops' own threads; the reload ends once they all are, so that a
    // client that connects after it has the new settings. The lock is not held while it waits: a
    // tunnel that is still starting takes it on its loop's thread.
    auto done =
        std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(prepared.changed.size() + prepared.removed.size()));
    std::unique_lock<std::mutex> hold(lock_);
    for (PreparedReload::Change& c : prepared.changed) {
        std::shared_ptr<ListeningTunnel> lt = c.target;
        std::shared_ptr<const RunningTunnel> running =
            runningOf(std::move(c.plan), lt->context.get_executor(), connection_log_, &open_connections_,
                      prepared.drain_timeout.count() > 0, lt->planned.get());
        lt->planned = running;
        asio::post(lt->context, [lt, running, done] {
            lt->current = running;
            done->count_down();
        });
    }
    for (PreparedReload::Added& a : prepared.added) {
        std::shared_ptr<ListeningTunnel> lt = a.tunnel;
        lt->current = runningOf(std::move(a.plan), lt->context.get_executor(), connection_log_, &open_connections_,
                                prepared.drain_timeout.count() > 0, nullptr);
        lt->planned = lt->current;
        listening_.push_back(lt);
        asio::co_spawn(lt->context, acceptLoop(lt), abortIfThrown("a tunnel"));
    }
    drain_timeout_ = prepared.drain_timeout;
    // A reload succeeds only when every tunnel it names listens.
    failed_ = 0;
    for (const std::shared_ptr<ListeningTunnel>& lt : prepared.removed) {
        listening_.erase(std::remove(listening_.begin(), listening_.end(), lt), listening_.end());
        // New clients are refused at once; the connections it holds go on until they end, or with a
        // drain-timeout until it has passed.
        asio::post(lt->context, [this, lt, done, relays = lt->planned->relays, drain = drain_timeout_] {
            endAccepting(*lt);
            if (relays && drain.count() > 0) endRelaysAfter(relays, drain, lt->context);
            done->count_down();
        });
    }
    // The names that listen now are up; those of removed or renamed tunnels are down.
    std::vector<std::string> names;
    for (const std::shared_ptr<ListeningTunnel>& lt : listening_) names.push_back(lt->planned->record.Name());
    hold.unlock();
    done->wait();
    TunnelMetrics::running(names);
}

void Daemon::endRelaysAfter(const std::shared_ptr<RelayGroup>& relays, std::chrono::seconds after,
                            asio::io_context& context) {
    auto timer = std::make_shared<Timer>(context, after);
    timer->async_wait([this, timer, relays](const asio::error_code& ec) {
        if (ec) return;
        relays->ended.store(true, std::memory_order_relaxed);
        // Each relay is ended from its own loop's thread.
        for (std::size_t i = 0; i < pool_.size(); ++i) asio::post(pool_.at(i), [relays] { endRelaysOf(*relays); });
    });
}

void runDaemon(bool show_pid, const HangupHandler& on_hangup) {
    if (show_pid) {
        std::string pid = std::to_string(::getpid());
        if (monoOutput) {
            writeOut("\nVextrolan PID: " + pid + "\n");
        } else {
            writeOut("\n" + painted("38;5;27;1", "Vextrolan PID: ") + painted("38;5;13", pid) + "\n");
        }
    }

    sigset_t signals = daemonSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer that goes away mid-write must only fail that write.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    const Config& config = globalConfig;
    const ProcessPlan process = processPlan(config);
    // The metrics endpoint's start reports its own settings, once the event loops exist.
    for (const InvalidSetting& r : process.refusals()) {
        if (r.key != "metrics") abortWith(kFiles, r.message);
    }
    const std::vector<Tunnel> tunnels = config.Tunnels.value_or(std::vector<Tunnel>{});
    // Lives until the process ends; never destroyed, so no thread outlives its context.
    auto* daemon = new Daemon(process.threads->value_or(defaultContextCount()), process, config);
    ContextPool& pool = daemon->pool();
    startMetrics(config, tunnels, pool, [daemon] { return daemon->readiness(); });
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
    // From here on standard error is written by a thread of its own: what the tunnels report is
    // queued behind the success line (or, in strict mode, ahead of it, in the order it came).
    startErrWriter();
    if (tunnels.empty()) notifyReady();
    pool.start();

    int sig = 0;
    for (;;) {
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig != SIGHUP) break;
        if (!on_hangup) continue;
        daemon->reloading(true);
        on_hangup(*daemon);
        daemon->reloading(false);
    }
    const std::chrono::seconds drain = daemon->drainTimeout();
    if (sig != SIGQUIT && drain.count() > 0) {
        daemon->closeListeners();
        (void)notifyServiceManager("STOPPING=1");
        waitForConnections(*daemon, signals, drain);
    } else {
        (void)notifyServiceManager("STOPPING=1");
    }
    (void)flushErrWriter(kErrFlushWait);
    writeOut("\n");
    exitProcess(kOk);
}

}  // namespace vextrolan

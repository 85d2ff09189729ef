// Running the tunnels until a terminating signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/model.h"
#include "metrics/http_server.h"
#include "net/stream.h"
#include "services/metrics_start.h"
#include "tunnel/address.h"
#include "tunnel/engine.h"
#include "tunnel/plan.h"
#include "tunnel/relay.h"

namespace vextrolan {

struct ListeningTunnel;

// A value a reload refuses, with where it stands: the tunnel's index (none for a top-level key),
// its side ("" at the top level) and key ("" when the message names the side or tunnel only).
struct ReloadProblem {
    std::optional<std::size_t> tunnel;
    std::string side;
    std::string key;
    Message message;
};

// Everything a reload changes, made before anything changes: the tunnels whose settings changed
// with their new plans, the new tunnels with their listeners already open, the tunnels that go.
struct PreparedReload {
    struct Change {
        std::shared_ptr<ListeningTunnel> target;
        TunnelPlan plan;
    };
    struct Added {
        std::shared_ptr<ListeningTunnel> tunnel;
        TunnelPlan plan;
    };
    std::vector<Change> changed;
    std::vector<Added> added;
    std::vector<std::shared_ptr<ListeningTunnel>> removed;
    std::chrono::seconds drain_timeout{0};  // the new configuration's
    std::size_t kept = 0;
    std::optional<MetricsMove> metrics;   // the endpoint's new listener, when it moves
    std::vector<ReloadProblem> problems;  // any: the reload changes nothing
    std::vector<Message> notices;         // settings that keep their running values
};

// The running process's state: its event loops, the bookkeeping of its tunnels' start and the
// tunnels that listen. One object, made once the process plan is known, so that nothing of it lives
// in file-level globals.
class Daemon {
public:
    Daemon(std::size_t threads, const ProcessPlan& process, const Config& config);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    ContextPool& pool() { return pool_; }
    bool connectionLog() const { return connection_log_; }
    // The context an accepted connection goes to: the next in turn, shared by all tunnels, so that
    // connections that chain through two tunnels of this process land on different threads.
    asio::io_context& nextContext();

    // A tunnel listens. Once none is left starting, the service manager is told the process is
    // ready (a process whose tunnels all failed has ended by then), with a status that counts the
    // tunnels that failed and names the first when some did; in strict mode the start is reported
    // then too.
    void tunnelSettled();
    // A tunnel cannot listen: a warning, and the end of the process with the last one; in strict
    // mode the first one ends the process.
    void tunnelFailed(const std::string& name, const Error& err);

    // A tunnel's listener is open: it is one of those a reload matches.
    void listening(const std::shared_ptr<ListeningTunnel>& tunnel);
    // Accepts without end, each connection with the tunnel's newest settings; ends once a reload
    // has closed the listener.
    Task<> acceptLoop(std::shared_ptr<ListeningTunnel> tunnel);

    // From the main thread. The configuration's plan, matched against the running tunnels by
    // listen address and port, with the new tunnels' listeners opened; nothing running changes.
    PreparedReload prepareReload(const Config& config);
    // Puts a reload without problems into effect: changed tunnels' new connections get their new
    // settings (open ones keep theirs), new tunnels accept, removed ones stop accepting.
    void applyReload(PreparedReload& prepared);
    // A running tunnel's decoded pair of the same certificate and key texts; null when none is.
    std::shared_ptr<const KeyPair> decodedPair(const CertKeyPair& pair);

    // From the main thread, on a stop: every listener closed, each from its own loop, and every
    // connection accepted before counted; returns once that is done. A tunnel that comes to listen
    // later closes its listener at once.
    void closeListeners();
    // Connections of every tunnel (removed ones too) from their acceptance until they end.
    std::int64_t openConnections() const { return open_connections_.load(std::memory_order_relaxed); }
    // The drain-timeout of the configuration in effect (the start's, or the last reload's).
    std::chrono::seconds drainTimeout() const { return drain_timeout_; }
    // Whether the start's configuration has a drain time-out: for the tunnels' first plans.
    bool startDrained() const { return start_drained_; }
    // The count a tunnel's connections count themselves into.
    std::atomic<std::int64_t>* openCount() { return &open_connections_; }

    // From the main thread: a reload is under way (from the hang-up until its outcome), or is done.
    void reloading(bool on) { reloading_.store(on, std::memory_order_relaxed); }
    // From any thread, for a load balancer: ready while every tunnel of the configuration in effect
    // listens, no reload is under way and no stop is draining the connections.
    Readiness readiness();

private:
    // From the tunnel's loop: stops its accepting. Closing a listener resets the clients the kernel
    // has accepted but the loop has not yet taken, whose connect had succeeded so that a balancer
    // cannot send them elsewhere; those are taken first and served like any other.
    void endAccepting(ListeningTunnel& tunnel);
    // A removed tunnel's relays are ended once `after` has passed, from the timer on `context`.
    void endRelaysAfter(const std::shared_ptr<RelayGroup>& relays, std::chrono::seconds after,
                        asio::io_context& context);

    ContextPool pool_;
    Config started_;  // the settings that change only with a restart (user, group, threads)
    std::mutex lock_;
    std::vector<std::shared_ptr<ListeningTunnel>> listening_;
    bool connection_log_;
    bool strict_;
    std::int64_t tunnels_ = 0;   // of the start
    std::string first_failure_;  // under lock_: the first tunnel that failed to listen, and why
    std::int64_t failed_ = 0;    // under lock_: tunnels of the start that failed, until a reload
    std::atomic<bool> reloading_{false};
    std::atomic<std::int64_t> active_{0};    // tunnels that have not (yet) failed to listen
    std::atomic<std::int64_t> starting_{0};  // tunnels that have neither listened nor failed yet
    std::atomic<std::size_t> next_context_{0};
    std::atomic<std::int64_t> open_connections_{0};
    std::chrono::seconds drain_timeout_;  // the main thread's
    const bool start_drained_;
    bool stopping_ = false;  // under lock_
};

// What a hang-up (SIGHUP) does: the reload, run on the main thread; reloads never overlap, and one
// that arrives during another runs after it.
using HangupHandler = std::function<void(Daemon&)>;

// Never returns: ends the process on a terminating signal (0), when no tunnel listens (4) or on
// invalid TLS settings (2). show_pid prints the process ID line first. With a drain-timeout, SIGINT
// and SIGTERM first close the listeners and wait that long for the open connections to end; another
// of them, or SIGQUIT, ends the process at once.
[[noreturn]] void runDaemon(bool show_pid, const HangupHandler& on_hangup = {});

// The task of one tunnel: reports what its plan holds (ending the process on a refused value),
// listens, then accepts without end, handing every connection to the daemon's next context.
// Returns only when the listener could not be opened.
Task<> initTunnel(TunnelPlan plan, Daemon& daemon);

// Opens, binds and listens on the tunnel's listen address (address: its joined text, for the
// error). An empty host listens on every local address, IPv6 and IPv4 on one dual-stack socket
// where the system has IPv6; a name listens on its first address.
Task<Result<Acceptor>> openListener(const std::string& host, std::int64_t port, const std::string& address);

// Where a listen host needs no lookup, what to listen on: every local address (IPv6, then IPv4) for
// an empty host, the literal itself otherwise. Empty for a name, which the caller resolves.
std::vector<tcp::endpoint> listenCandidatesWithoutLookup(const HostPort& hp);

// The same as openListener, at once, resolving a name in place: for the main thread, before or
// beside the event loops.
Result<Acceptor> openListenerNow(const Executor& ex, const std::string& host, std::int64_t port,
                                 const std::string& address);

// Opens, binds and listens on the first candidate that works (an IPv6 candidate of every local
// address as one dual-stack socket); otherwise the first failure, as "listen tcp ADDRESS: …".
Result<Acceptor> listenOnFirst(const Executor& ex, const std::vector<tcp::endpoint>& candidates, bool every_address,
                               const std::string& address);

// How long the accept loop waits after a failure caused by a shortage of descriptors or memory:
// starting small, doubling up to one second; 0 for other failures, which are retried at once.
class AcceptBackoff {
public:
    // The wait after a failure with this errno value.
    std::chrono::milliseconds failed(int err);
    void succeeded() { next_ = kFirst; }

    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kLongest{1000};

private:
    std::chrono::milliseconds next_ = kFirst;
};

}  // namespace vextrolan

// The counters behind the metrics endpoint. Each tunnel has one block of counters per event-loop
// thread, allocated at start; a thread writes only its own blocks (relaxed atomics on cache lines
// no other thread writes), and a scrape sums the blocks of all threads. When the configuration has
// no endpoint nothing is allocated and every event is a test of one pointer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls/handshake_report.h"

namespace vextrolan {

enum class Direction : std::uint8_t { kToBackend, kToClient };
inline constexpr std::size_t kDirections = 2;

enum class DialFailure : std::uint8_t { kRefused, kTimeout, kLookup, kTls, kOther };
inline constexpr std::size_t kDialFailureKinds = 5;

// Upper bounds of the latency histograms, in seconds; a +Inf bucket follows.
inline constexpr std::array<double, 12> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

// A count that only its own thread adds to; others read it while it changes.
struct Count {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

struct LatencyCounts {
    std::array<Count, kLatencyBounds.size() + 1> buckets;  // per bucket, not cumulative
    Count nanoseconds;
    void record(std::chrono::steady_clock::duration took);
};

// One thread's counters of one tunnel, on cache lines of their own.
struct alignas(64) TunnelCounters {
    Count accepted;
    Count accept_errors;
    Count opened;  // handlers started; connections_active is opened less closed
    Count closed;
    std::array<Count, kDirections> relayed;
    std::array<Count, kDialFailureKinds> dial_failures;
    std::array<Count, kHandshakeFailureKinds> handshake_failures;
    LatencyCounts handshake;
    LatencyCounts dial;
};

// The same counters summed over all threads, as a scrape shows them.
struct TunnelTotals {
    std::uint64_t accepted = 0, accept_errors = 0, opened = 0, closed = 0;
    std::array<std::uint64_t, kDirections> relayed{};
    std::array<std::uint64_t, kDialFailureKinds> dial_failures{};
    std::array<std::uint64_t, kHandshakeFailureKinds> handshake_failures{};
    struct Latency {
        std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
        std::uint64_t nanoseconds = 0;
    } handshake, dial;
};

// What a tunnel's name shows beside its counters: whether one of its listeners is open, and the
// certificate its TLS backend presented last.
struct TunnelState {
    bool up = false;
    std::int64_t backend_not_after = 0;  // 0: no certificate seen
    std::string backend_subject;
};

// Counters of every tunnel for every thread. Tunnels are told apart by their display name, so two
// tunnels that show the same name share one set of series. Room is made for kSpareTunnels more
// names than the start has, for the tunnels that reloads add or rename; their counters start at
// 0 and no tunnel's are ever reset.
class CounterTable {
public:
    static constexpr std::size_t kSpareTunnels = 16;

    CounterTable(std::vector<std::string> tunnel_names, std::size_t threads);

    std::size_t tunnels() const { return count_.load(std::memory_order_acquire); }
    const std::string& name(std::size_t tunnel) const { return names_[tunnel]; }
    // The index of a name, or tunnels() when it has none.
    std::size_t indexOf(const std::string& name) const;
    // From the main thread only: the name's index, added when it has none; tunnels() when the table
    // is full.
    std::size_t add(const std::string& name);

    // The calling thread's block of the tunnel. A thread gets its row on first use; rows are
    // shared round-robin once there are more threads than rows, which stays correct because every
    // count is an atomic add.
    TunnelCounters& local(std::size_t tunnel);
    TunnelTotals totals(std::size_t tunnel) const;

    void setUp(std::size_t tunnel, bool up);
    // A dial's certificate: a load when its end date is the one shown, which is the rule; otherwise
    // the subject is read and both are kept.
    void backendCertificate(std::size_t tunnel, const PresentedCertificate& cert);
    // The tunnel stopped: down, and its backend's certificate no longer shown.
    void stopped(std::size_t tunnel);
    TunnelState state(std::size_t tunnel) const;

private:
    struct SharedState {
        std::atomic<bool> up{false};
        std::atomic<std::int64_t> backend_not_after{0};
        mutable std::mutex lock;  // guards the subject, and a change of the date with it
        std::string backend_subject;
    };

    std::size_t capacity_;
    std::unique_ptr<std::string[]> names_;  // never moved: a scrape reads them while a reload adds
    std::atomic<std::size_t> count_;
    std::size_t threads_;
    std::unique_ptr<TunnelCounters[]> blocks_;  // threads_ rows of capacity_ blocks
    std::unique_ptr<SharedState[]> states_;     // capacity_ of them
    std::atomic<std::size_t> next_row_{0};
    // Distinguishes tables, so a thread's row from an earlier table is never used with this one.
    std::uint64_t generation_;
};

// The process's table, set once at start when the endpoint is configured; null otherwise.
extern std::atomic<CounterTable*> counterTable;

// The handle a tunnel's code counts through: a tunnel index, or none when nothing is counted.
// Small and trivially copied, so the places that keep it cost no more than an integer.
class TunnelMetrics {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    TunnelMetrics() = default;
    explicit TunnelMetrics(std::uint32_t index) : index_(index) {}
    // The handle of the tunnel shown under this name; none without an endpoint.
    static TunnelMetrics of(const std::string& tunnel_name);
    // From the main thread, before a reload makes its plan: the name gets its series if it has none.
    static void add(const std::string& tunnel_name);
    // From the main thread after a reload: the names that listen now are up, the others down.
    static void running(const std::vector<std::string>& tunnel_names);

    explicit operator bool() const { return index_ != kNone; }
    std::uint32_t index() const { return index_; }

    void accepted() const;
    void acceptFailed() const;
    // A handler started and ended: connections_active is the difference. Nothing is kept between
    // the two, so an idle connection holds no more than before.
    void opened() const;
    void closed() const;
    void relayed(Direction direction, std::size_t bytes) const;
    void dialFailed(DialFailure why) const;
    void dialed(std::chrono::steady_clock::duration took) const;
    void handshakeFailed(HandshakeFailure why) const;
    void handshakeDone(std::chrono::steady_clock::duration took) const;
    // A listener of the tunnel is open.
    void listening() const;
    void backendCertificate(const PresentedCertificate& cert) const;

private:
    TunnelCounters* block() const;
    std::uint32_t index_ = kNone;
};

// The observer a tunnel's TLS listener reports its handshakes to.
class HandshakeCounter final : public HandshakeObserver {
public:
    explicit HandshakeCounter(TunnelMetrics m) : metrics_(m) {}
    void handshakeDone(std::chrono::steady_clock::duration took) const override { metrics_.handshakeDone(took); }
    void handshakeFailed(HandshakeFailure why) const override { metrics_.handshakeFailed(why); }
    void backendCertificate(const PresentedCertificate& cert) const override { metrics_.backendCertificate(cert); }

private:
    TunnelMetrics metrics_;
};

// The observer for the tunnel shown under this name, living as long as the process; null without
// an endpoint.
const HandshakeObserver* handshakeCounter(const std::string& tunnel_name);

}  // namespace vextrolan

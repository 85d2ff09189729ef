#include "metrics/counters.h"

#include <algorithm>
#include <mutex>

namespace vextrolan {

std::atomic<CounterTable*> counterTable{nullptr};

namespace {

// Table numbers start at 1, so the 0 in a fresh ThreadRow matches no table and means that no row
// has been taken yet.
std::atomic<std::uint64_t> tableGenerations{0};

// The row this thread writes in the table of one generation.
struct ThreadRow {
    std::uint64_t generation = 0;
    std::size_t row = 0;
};
thread_local ThreadRow threadRow;

void addTotals(TunnelTotals::Latency& out, const LatencyCounts& in) {
    for (std::size_t i = 0; i < in.buckets.size(); ++i) out.buckets[i] += in.buckets[i].get();
    out.nanoseconds += in.nanoseconds.get();
}

}  // namespace

void LatencyCounts::record(std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const auto at = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
    buckets[static_cast<std::size_t>(at - kLatencyBounds.begin())].add(1);
    nanoseconds.add(static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())));
}

CounterTable::CounterTable(std::vector<std::string> tunnel_names, std::size_t threads)
    : capacity_(tunnel_names.size() + kSpareTunnels),
      names_(new std::string[capacity_]),
      count_(tunnel_names.size()),
      threads_(std::max<std::size_t>(threads, 1)),
      blocks_(new TunnelCounters[threads_ * capacity_]),
      states_(new SharedState[capacity_]),
      generation_(tableGenerations.fetch_add(1) + 1) {
    std::move(tunnel_names.begin(), tunnel_names.end(), names_.get());
}

std::size_t CounterTable::indexOf(const std::string& name) const {
    const std::size_t n = tunnels();
    return static_cast<std::size_t>(std::find(names_.get(), names_.get() + n, name) - names_.get());
}

std::size_t CounterTable::add(const std::string& name) {
    const std::size_t n = tunnels();
    std::size_t at = indexOf(name);
    if (at < n || n == capacity_) return at;
    names_[n] = name;
    count_.store(n + 1, std::memory_order_release);
    return n;
}

TunnelCounters& CounterTable::local(std::size_t tunnel) {
    if (threadRow.generation != generation_) {
        threadRow = {generation_, next_row_.fetch_add(1, std::memory_order_relaxed) % threads_};
    }
    return blocks_[threadRow.row * capacity_ + tunnel];
}

TunnelTotals CounterTable::totals(std::size_t tunnel) const {
    TunnelTotals t;
    for (std::size_t row = 0; row < threads_; ++row) {
        const TunnelCounters& c = blocks_[row * capacity_ + tunnel];
        t.accepted += c.accepted.get();
        t.accept_errors += c.accept_errors.get();
        t.opened += c.opened.get();
        t.closed += c.closed.get();
        for (std::size_t i = 0; i < kDirections; ++i) t.relayed[i] += c.relayed[i].get();
        for (std::size_t i = 0; i < kDialFailureKinds; ++i) t.dial_failures[i] += c.dial_failures[i].get();
        for (std::size_t i = 0; i < kHandshakeFailureKinds; ++i) {
            t.handshake_failures[i] += c.handshake_failures[i].get();
        }
        addTotals(t.handshake, c.handshake);
        addTotals(t.dial, c.dial);
    }
    return t;
}

void CounterTable::setUp(std::size_t tunnel, bool up) { states_[tunnel].up.store(up, std::memory_order_relaxed); }

void CounterTable::backendCertificate(std::size_t tunnel, const PresentedCertificate& cert) {
    SharedState& s = states_[tunnel];
    if (s.backend_not_after.load(std::memory_order_relaxed) == cert.notAfter()) return;
    std::string subject = cert.subject();
    std::lock_guard<std::mutex> hold(s.lock);
    s.backend_subject = std::move(subject);
    s.backend_not_after.store(cert.notAfter(), std::memory_order_relaxed);
}

void CounterTable::stopped(std::size_t tunnel) {
    SharedState& s = states_[tunnel];
    std::lock_guard<std::mutex> hold(s.lock);
    s.up.store(false, std::memory_order_relaxed);
    s.backend_not_after.store(0, std::memory_order_relaxed);
    s.backend_subject.clear();
}

TunnelState CounterTable::state(std::size_t tunnel) const {
    const SharedState& s = states_[tunnel];
    std::lock_guard<std::mutex> hold(s.lock);
    return TunnelState{s.up.load(std::memory_order_relaxed), s.backend_not_after.load(std::memory_order_relaxed),
                       s.backend_subject};
}

TunnelMetrics TunnelMetrics::of(const std::string& tunnel_name) {
    CounterTable* table = counterTable.load(std::memory_order_acquire);
    if (!table) return TunnelMetrics();
    std::size_t at = table->indexOf(tunnel_name);
    if (at == table->tunnels()) return TunnelMetrics();
    return TunnelMetrics(static_cast<std::uint32_t>(at));
}

void TunnelMetrics::add(const std::string& tunnel_name) {
    if (CounterTable* table = counterTable.load(std::memory_order_acquire)) table->add(tunnel_name);
}

void TunnelMetrics::running(const std::vector<std::string>& tunnel_names) {
    CounterTable* table = counterTable.load(std::memory_order_acquire);
    if (!table) return;
    for (std::size_t i = 0; i < table->tunnels(); ++i) {
        if (std::find(tunnel_names.begin(), tunnel_names.end(), table->name(i)) != tunnel_names.end()) {
            table->setUp(i, true);
        } else {
            table->stopped(i);
        }
    }
}

void TunnelMetrics::listening() const {
    if (index_ == kNone) return;
    if (CounterTable* table = counterTable.load(std::memory_order_acquire)) table->setUp(index_, true);
}

void TunnelMetrics::backendCertificate(const PresentedCertificate& cert) const {
    if (index_ == kNone) return;
    if (CounterTable* table = counterTable.load(std::memory_order_acquire)) table->backendCertificate(index_, cert);
}

// Null for an empty handle or when no table is set; the event methods below then do nothing.
TunnelCounters* TunnelMetrics::block() const {
    if (index_ == kNone) return nullptr;
    CounterTable* table = counterTable.load(std::memory_order_relaxed);
    return table ? &table->local(index_) : nullptr;
}

void TunnelMetrics::accepted() const {
    if (TunnelCounters* c = block()) c->accepted.add(1);
}
void TunnelMetrics::acceptFailed() const {
    if (TunnelCounters* c = block()) c->accept_errors.add(1);
}
void TunnelMetrics::opened() const {
    if (TunnelCounters* c = block()) c->opened.add(1);
}
void TunnelMetrics::closed() const {
    if (TunnelCounters* c = block()) c->closed.add(1);
}
// The enumerator's value is the array index, so Direction and kDirections have to change together;
// the same holds for the failure kinds below.
void TunnelMetrics::relayed(Direction direction, std::size_t bytes) const {
    if (TunnelCounters* c = block()) c->relayed[static_cast<std::size_t>(direction)].add(bytes);
}
void TunnelMetrics::dialFailed(DialFailure why) const {
    if (TunnelCounters* c = block()) c->dial_failures[static_cast<std::size_t>(why)].add(1);
}
void TunnelMetrics::dialed(std::chrono::steady_clock::duration took) const {
    if (TunnelCounters* c = block()) c->dial.record(took);
}
void TunnelMetrics::handshakeFailed(HandshakeFailure why) const {
    if (TunnelCounters* c = block()) c->handshake_failures[static_cast<std::size_t>(why)].add(1);
}
void TunnelMetrics::handshakeDone(std::chrono::steady_clock::duration took) const {
    if (TunnelCounters* c = block()) c->handshake.record(took);
}

const HandshakeObserver* handshakeCounter(const std::string& tunnel_name) {
    TunnelMetrics m = TunnelMetrics::of(tunnel_name);
    if (!m) return nullptr;
    // One per tunnel, never freed: contexts that point at them live until the process ends, and
    // every reload's contexts of the tunnel share it.
    static std::mutex lock;
    static std::vector<std::unique_ptr<HandshakeCounter>> kept;
    std::lock_guard<std::mutex> hold(lock);
    if (kept.size() <= m.index()) kept.resize(m.index() + 1);
    if (!kept[m.index()]) kept[m.index()] = std::make_unique<HandshakeCounter>(m);
    return kept[m.index()].get();
}

}  // namespace vextrolan

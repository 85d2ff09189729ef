#include "tunnel/relay.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <asio/co_spawn.hpp>

#include "common/status.h"
#include "tunnel/connection_watch.h"

namespace vextrolan {

namespace {

// Larger pipes mean fewer splice calls per byte; beyond this size the gain is lost in the noise,
// and an unprivileged user's pipes share a limit of 64 MiB before new ones are cut to a page or two.
constexpr int kPipeSize = 256 * 1024;
// Free pipes and buffers kept per thread; more are given back to the system. Pipes cost two
// descriptors each, and buffers are large, so few are kept.
constexpr std::size_t kPipesKept = 16;
constexpr std::size_t kBuffersKept = 8;
// A copier that never has to wait yields after moving this much, so that one busy connection
// cannot starve the others on its thread.
constexpr std::size_t kFairShare = 8 * 1024 * 1024;

// The free lists own their buffers, so they are released with the thread.
thread_local std::vector<std::unique_ptr<char[]>> free_buffers;
thread_local std::vector<std::unique_ptr<char[]>> free_small_buffers;
thread_local std::vector<PipePool::Pipe> free_pipes;

void closePipe(const PipePool::Pipe& p) {
    ::close(p.read_fd);
    ::close(p.write_fd);
}

// What both copiers of one relay share: `ended`, set once the first direction has ended, so the
// other copier stops at its next step even when its pending operation had already completed; and,
// with an idle time-out, the second of the last activity, stamped from the loop's coarse clock.
struct RelayState {
    bool ended = false;
    TunnelMetrics metrics;                // in the padding after the flag, so the state is no larger
    const std::int64_t* clock = nullptr;  // null: no idle time-out, nothing stamped
    std::int64_t last_active = 0;
    RelayTally* tally = nullptr;  // null: no connection log

    void count(Direction direction, std::size_t n) const {
        metrics.relayed(direction, n);
        if (tally) (direction == Direction::kToBackend ? tally->to_backend : tally->to_client) += n;
    }
    // The first to end the relay is the one the log names.
    void endedBy(RelayTally::End end) {
        if (tally && tally->end == RelayTally::End::kNone) tally->end = end;
    }

    void touch() {
        if (clock) last_active = *clock;
    }
};
using RelayStatePtr = std::shared_ptr<RelayState>;

// Whichever direction ends first ends both: what it waits for is cancelled, so its copier goes on
// at once and stops.
void endRelay(RelayState& state, Stream& conn_in, Stream& conn_to, RelayTally::End by) {
    if (std::exchange(state.ended, true)) return;
    state.endedBy(by);
    conn_in.cancel();
    conn_to.cancel();
}

// Ends a relay in which nothing has moved for its idle time-out, as if a direction had ended.
class IdleLimit final : public WatchedConnection {
public:
    IdleLimit(RelayState& state, Stream& conn_in, Stream& conn_to, std::int64_t limit)
        : state_(state), conn_in_(conn_in), conn_to_(conn_to), limit_(limit) {}
    bool due(std::int64_t now) const override { return now - state_.last_active > limit_; }
    void expire() override { endRelay(state_, conn_in_, conn_to_, RelayTally::End::kIdle); }

private:
    RelayState& state_;
    Stream& conn_in_;
    Stream& conn_to_;
    std::int64_t limit_;
};

// A relay of a group, linked into its thread's list for as long as it runs (intrusive: no
// allocation, and no lock, since a relay's frame stays on its loop's thread).
class GroupMember {
public:
    GroupMember(const RelayGroup& group, RelayState& state, Stream& conn_in, Stream& conn_to);
    GroupMember(const GroupMember&) = delete;
    GroupMember& operator=(const GroupMember&) = delete;
    ~GroupMember();

    static void endAll(const RelayGroup& group);

private:
    const RelayGroup& group_;
    RelayState& state_;
    Stream& conn_in_;
    Stream& conn_to_;
    GroupMember* prev_ = nullptr;
    GroupMember* next_ = nullptr;
};

thread_local GroupMember* group_members = nullptr;

GroupMember::GroupMember(const RelayGroup& group, RelayState& state, Stream& conn_in, Stream& conn_to)
    : group_(group), state_(state), conn_in_(conn_in), conn_to_(conn_to), next_(group_members) {
    if (next_) next_->prev_ = this;
    group_members = this;
}

GroupMember::~GroupMember() {
    if (prev_) {
        prev_->next_ = next_;
    } else {
        group_members = next_;
    }
    if (next_) next_->prev_ = prev_;
}

void GroupMember::endAll(const RelayGroup& group) {
    // Ending a relay only cancels, so no member leaves the list while it is walked.
    for (GroupMember* m = group_members; m; m = m->next_) {
        if (&m->group_ == &group) endRelay(m->state_, m->conn_in_, m->conn_to_, RelayTally::End::kDrain);
    }
}

enum class Fill { kData, kEmpty, kEnd, kRefused };

// What the destination takes now: its unsent bytes are held below kNotSentLowat, so the source is
// read no further ahead than that, and the kernel's auto-tuning, which follows how fast the source
// is read, does not grow its receive buffer for bytes that would have nowhere to go.
std::size_t sendRoom(int to) {
    int unsent = 0;
    if (::ioctl(to, SIOCOUTQNSD, &unsent) != 0) return kNotSentLowat;
    return unsent < static_cast<int>(kNotSentLowat) ? kNotSentLowat - static_cast<std::size_t>(unsent) : 0;
}

// Moves what the source has now into the pipe, until the pipe holds `limit` bytes (at most its
// capacity) or the source would block. kRefused: this pair of descriptors cannot be spliced at all
// (nothing was moved).
Fill fillPipe(int from, const PipePool::Pipe& pipe, std::size_t limit, std::size_t& held, bool spliced_before) {
    limit = std::min(limit, pipe.capacity);
    while (held < limit) {
        ssize_t n = ::splice(from, nullptr, pipe.write_fd, nullptr, limit - held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            held += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Fill::kEnd;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (!spliced_before && held == 0 && (errno == EINVAL || errno == ENOSYS)) return Fill::kRefused;
        return Fill::kEnd;
    }
    return held > 0 ? Fill::kData : Fill::kEmpty;
}

enum class Drain { kDone, kWouldBlock, kFailed };

Drain drainPipe(const PipePool::Pipe& pipe, int to, std::size_t& held) {
    while (held > 0) {
        ssize_t m = ::splice(pipe.read_fd, nullptr, to, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            held -= static_cast<std::size_t>(m);
        } else if (m < 0 && errno == EINTR) {
            continue;
        } else if (m < 0 && errno == EAGAIN) {
            return Drain::kWouldBlock;
        } else {
            return Drain::kFailed;
        }
    }
    return Drain::kDone;
}

// The first time a direction's destination has less room than the copier would read (the splice
// copier: under half of what it may queue unsent; the buffered one: less than a full turn), the
// source's receive buffer is fixed at no more than kCappedReceiveBuffer. The kernel takes in as
// much as the window it last advertised, and its auto-tuning grows that window for the rate the
// source is read at (to megabytes on a fast path); once the destination is stuck, all of it fills
// with bytes that have nowhere to go, and stays filled as long as the destination is, so the cap
// must come before the wait that does not end, not with it. A direction whose destination is the slower side gains
// nothing from a larger window, so fixing the size (which ends the auto-tuning) costs no throughput, and one whose
// destination always takes all keeps it.
class ReceiveCap {
public:
    explicit ReceiveCap(int source) : source_(source) {}
    void apply() {
        if (std::exchange(applied_, true)) return;
        int size = 0;
        socklen_t len = sizeof size;
        if (::getsockopt(source_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return;
        // The kernel doubles what it is given, for its bookkeeping, and reports the doubled size.
        size = std::min(size / 2, kCappedReceiveBuffer);
        ::setsockopt(source_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

private:
    static constexpr int kCappedReceiveBuffer = 256 * 1024;
    int source_;
    bool applied_ = false;
};

// What a stream's socket has room for, and what it queues unsent below kNotSentLowat.
std::size_t takesNow(Stream& to) { return std::min(to.writeRoom(), sendRoom(to.socket().native_handle())); }

// How much the next turn reads: a small turn unless the last one filled its buffer; then as much
// as the destination takes now (capping the source's receive buffer once that is less than a full
// turn), waiting first while it takes less than a small turn. Zero: the wait failed or the relay
// ended.
Task<std::size_t> nextTurn(Stream& to, bool more, const RelayState& state, ReceiveCap& cap) {
    if (!more) co_return kSmallCopyBufferSize;
    std::size_t room = takesNow(to);
    if (room < kCopyBufferSize) cap.apply();
    if (room < kSmallCopyBufferSize) {
        asio::error_code ec = co_await to.waitWritable();
        if (ec || state.ended) co_return 0;
        room = std::max(takesNow(to), kSmallCopyBufferSize);
    }
    co_return std::min(room, kCopyBufferSize);
}

// A plain copy through a pooled buffer: wait until readable, then take a buffer for one read and
// its write, so an idle direction holds none.
Task<> bufferedCopy(StreamPtr from, StreamPtr to, RelayStatePtr state, Direction direction) {
    bool more = false;  // the last read filled its turn: the source has more than a turn to give
    ReceiveCap cap(from->socket().native_handle());
    for (;;) {
        asio::error_code ec = co_await from->waitReadable();
        if (ec || state->ended) co_return;
        const std::size_t turn = co_await nextTurn(*to, more, *state, cap);
        if (turn == 0) co_return;
        BufferPool::Buffer buf = BufferPool::take(turn);
        auto [rec, n] = co_await from->readSome(asio::buffer(buf.get(), turn));
        more = n == turn;
        if (n > 0) state->count(direction, n);
        if (n > 0 && !state->ended) {
            state->touch();
            asio::error_code wec = co_await to->writeAll(asio::buffer(buf.get(), n));
            if (wec) co_return;
            state->touch();
        }
        if (rec || state->ended) co_return;
    }
}

// What one readable turn of the splice copier came to.
enum class Turn { kAgain, kEnd, kRefused, kWaitWrite };

// Moves bytes socket to pipe to socket until the source would block, the destination would block
// (the bytes stay in the pipe), the fair share is used up, or the stream ends. The pipe is taken
// here and given back once empty.
Turn spliceTurn(int src, int dst, PipePool::Pipe& pipe, std::size_t& held, bool& spliced, const RelayState& state,
                Direction direction) {
    std::size_t moved = 0;
    for (;;) {
        if (held > 0) {
            Drain d = drainPipe(pipe, dst, held);
            if (d == Drain::kWouldBlock) return Turn::kWaitWrite;
            if (d == Drain::kFailed) return Turn::kEnd;
        }
        if (moved >= kFairShare) return Turn::kAgain;
        const std::size_t room = sendRoom(dst);
        if (room == 0) {
            // An empty pipe is not held while the destination catches up.
            if (held == 0 && pipe.read_fd >= 0) {
                PipePool::give(pipe, true);
                pipe = PipePool::Pipe{};
            }
            return Turn::kWaitWrite;
        }
        if (pipe.read_fd < 0) {
            std::optional<PipePool::Pipe> p = PipePool::take();
            if (!p) return Turn::kRefused;  // out of descriptors: copy through a buffer instead
            pipe = *p;
        }
        const std::size_t held_before = held;
        Fill fill = fillPipe(src, pipe, held + room, held, spliced);
        if (held > held_before) state.count(direction, held - held_before);
        moved += held;
        spliced = spliced || held > 0;
        if (fill == Fill::kEmpty) {
            // Nothing in flight: the pipe goes back until the source is readable again.
            PipePool::give(pipe, true);
            pipe = PipePool::Pipe{};
            return Turn::kAgain;
        }
        if (fill == Fill::kRefused) return Turn::kRefused;
        if (fill == Fill::kEnd) {
            if (held > 0 && drainPipe(pipe, dst, held) == Drain::kWouldBlock) return Turn::kWaitWrite;
            return Turn::kEnd;
        }
    }
}

// A socket of a relay queues at most kNotSentLowat bytes unsent, and reports itself writable only
// once it holds less than half of that, which the copiers' reckoning of room relies on.
void boundUnsent(Socket& s) {
    using NotSentLowat = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
    asio::error_code ignored;
    s.set_option(NotSentLowat(static_cast<int>(kNotSentLowat)), ignored);
}

// splice(2) works on the descriptors directly, which must not block.
void setNonBlocking(Socket& a, Socket& b) {
    asio::error_code ignored;
    a.non_blocking(true, ignored);
    b.non_blocking(true, ignored);
}

// One direction between plain sockets with splice(2) (zero copy); the pipe is held only while
// bytes move. Falls back to the buffered copy when splice is refused.
Task<> spliceCopy(StreamPtr from, StreamPtr to, RelayStatePtr state, Direction direction) {
    Socket& src = from->socket();
    Socket& dst = to->socket();
    setNonBlocking(src, dst);
    PipePool::Pipe pipe;
    std::size_t held = 0;
    bool spliced = false;
    Turn turn = Turn::kAgain;
    ReceiveCap cap(src.native_handle());
    for (;;) {
        // Readable, or writable again while the pipe still holds bytes. A wait on a socket that
        // is ready completes through the scheduler, which is also how a busy copier yields.
        const bool for_write = turn == Turn::kWaitWrite;
        if (for_write) cap.apply();
        auto [ec] =
            co_await (for_write ? dst : src).async_wait(for_write ? Socket::wait_write : Socket::wait_read, kTuple);
        if (ec || state->ended || !src.is_open() || !dst.is_open()) break;
        // After the source has ended a turn still drains what the pipe holds: a socket at its end
        // keeps reporting it.
        turn = spliceTurn(src.native_handle(), dst.native_handle(), pipe, held, spliced, *state, direction);
        if (turn == Turn::kEnd || turn == Turn::kRefused) break;
        state->touch();
    }
    if (pipe.read_fd >= 0) PipePool::give(pipe, held == 0);
    if (turn == Turn::kRefused) co_await bufferedCopy(std::move(from), std::move(to), std::move(state), direction);
}

}  // namespace

void BufferPool::Release::operator()(char* p) const {
    auto& list = small ? free_small_buffers : free_buffers;
    if (list.size() < kBuffersKept) {
        list.emplace_back(p);
    } else {
        delete[] p;
    }
}

BufferPool::Buffer BufferPool::take(std::size_t size) {
    const bool small = size <= kSmallCopyBufferSize;
    auto& list = small ? free_small_buffers : free_buffers;
    if (!list.empty()) {
        char* p = list.back().release();
        list.pop_back();
        return Buffer(p, Release{small});
    }
    return Buffer(new char[small ? kSmallCopyBufferSize : kCopyBufferSize], Release{small});
}

std::size_t BufferPool::idleCount() { return free_buffers.size(); }

std::optional<PipePool::Pipe> PipePool::take() {
    if (!free_pipes.empty()) {
        Pipe p = free_pipes.back();
        free_pipes.pop_back();
        return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    Pipe p{fds[0], fds[1], 0};
    ::fcntl(p.write_fd, F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
    int size = ::fcntl(p.write_fd, F_GETPIPE_SZ);
    p.capacity = size > 0 ? static_cast<std::size_t>(size) : 65536;
    return p;
}

void PipePool::give(Pipe p, bool empty) {
    if (empty && free_pipes.size() < kPipesKept) {
        free_pipes.push_back(p);
    } else {
        closePipe(p);
    }
}

std::size_t PipePool::idleCount() { return free_pipes.size(); }

static Task<> startCopier(StreamPtr from, StreamPtr to, const RelayStatePtr& state, Direction direction) {
    if (from->isPlain() && to->isPlain()) return spliceCopy(std::move(from), std::move(to), state, direction);
    return bufferedCopy(std::move(from), std::move(to), state, direction);
}

// Copier A (backend to client) as a task of its own. Plain functions, not coroutines, so that the
// temporaries of starting it stay out of the handler's frame, which lives as long as the relay.
static void spawnBackendCopier(const StreamPtr& conn_in, const StreamPtr& conn_to, const RelayStatePtr& state) {
    asio::co_spawn(conn_to->socket().get_executor(), startCopier(conn_to, conn_in, state, Direction::kToClient),
                   [state, conn_in, conn_to](const std::exception_ptr& failure) {
                       abortOnException(failure, "a relay");
                       // When A ends first it cancels what copier B waits for, so the handler goes
                       // on at once.
                       endRelay(*state, *conn_in, *conn_to, RelayTally::End::kBackend);
                   });
}

// The relay's task; its frame lives as long as the relay, so the metrics handle travels in the state.
static Task<> relayAndClose(StreamPtr conn_in, StreamPtr conn_to, std::chrono::seconds idle_timeout,
                            RelayStatePtr state, const RelayGroup* group) {
    // A group that ended before this relay began: nothing is relayed, as the running ones were ended.
    if (group && group->ended.load(std::memory_order_relaxed)) {
        state->ended = true;
        state->endedBy(RelayTally::End::kDrain);
        co_await conn_to->close();
        co_await conn_in->close();
        co_return;
    }
    // On the heap, so that a relay outside any group (no drain time-out) keeps one pointer for it.
    std::unique_ptr<GroupMember> member;
    if (group) member = std::make_unique<GroupMember>(*group, *state, *conn_in, *conn_to);
    // Only relays with a time-out are watched, and they pay for it with one node each.
    std::unique_ptr<IdleLimit> idle;
    if (idle_timeout.count() > 0) {
        idle = std::make_unique<IdleLimit>(*state, *conn_in, *conn_to, idle_timeout.count());
        ConnectionWatch& watch = idle->watchOn(conn_to->socket().get_executor());
        state->clock = watch.clock();
        state->touch();
    }
    boundUnsent(conn_in->socket());
    boundUnsent(conn_to->socket());
    spawnBackendCopier(conn_in, conn_to, state);
    // Copier B (client to backend) runs inside this handler, which saves a task per relay.
    co_await startCopier(conn_in, conn_to, state, Direction::kToBackend);
    if (!state->ended) state->endedBy(RelayTally::End::kClient);
    state->ended = true;
    idle.reset();
    member.reset();
    // The backend is closed before the client; copier A, if still running, wakes on its closed
    // streams and ends by itself, holding them until it has.
    co_await conn_to->close();
    co_await conn_in->close();
}

// A plain function, so that the handle is kept once, in the state, and not also in a frame.
Task<> pipeAndClose(StreamPtr conn_in, StreamPtr conn_to, std::chrono::seconds idle_timeout, TunnelMetrics metrics,
                    RelayTally* tally, const RelayGroup* group) {
    RelayStatePtr state = std::make_shared<RelayState>();
    state->metrics = metrics;
    state->tally = tally;
    return relayAndClose(std::move(conn_in), std::move(conn_to), idle_timeout, std::move(state), group);
}

void endRelaysOf(const RelayGroup& group) { GroupMember::endAll(group); }

}  // namespace vextrolan

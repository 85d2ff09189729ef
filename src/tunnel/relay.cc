#include "tunnel/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

namespace vextrolan {

namespace {

// Large pipes mean fewer splice calls per byte; pages are only pinned while data moves.
constexpr int kPipeSize = 1024 * 1024;
// Free pipes and buffers kept per thread; more are given back to the system. Pipes cost two
// descriptors each, so few are kept.
constexpr std::size_t kPipesKept = 16;
constexpr std::size_t kBuffersKept = 16;
// A copier that never has to wait yields after moving this much, so that one busy connection
// cannot starve the others on its thread.
constexpr std::size_t kFairShare = 8 * 1024 * 1024;

thread_local std::vector<char*> free_buffers;
thread_local std::vector<PipePool::Pipe> free_pipes;

void closePipe(const PipePool::Pipe& p) {
    ::close(p.read_fd);
    ::close(p.write_fd);
}

// The completion queue of one relay: room for both copiers' entries, so posting never blocks;
// the handler waits for the first. The waiting handler is kept as a bare completion handler, so
// an idle relay holds no timer or channel for it.
class Completion {
public:
    void post() {
        ++posted_;
        if (waiter_) std::exchange(waiter_, nullptr)->resume();
    }

    bool posted() const { return posted_ > 0; }
    // Completes with the first post; call only when nothing was posted yet.
    auto waitFirst() {
        return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
            [this](auto handler) { waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler)); },
            asio::use_awaitable_t<Executor>{});
    }

private:
    struct AnyWaiter {
        virtual ~AnyWaiter() = default;
        virtual void resume() = 0;
    };
    template <typename Handler>
    struct Waiter final : AnyWaiter {
        explicit Waiter(Handler&& h) : handler(std::move(h)) {}
        // Resumed through its executor, never inside the copier that posts.
        void resume() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        }
        Handler handler;
    };

    std::unique_ptr<AnyWaiter> waiter_;
    int posted_ = 0;
};

enum class Fill { kData, kEmpty, kEnd, kRefused };

// Moves what the source has now into the pipe, until the pipe is full or the source would block.
// kRefused: this pair of descriptors cannot be spliced at all (nothing was moved).
Fill fillPipe(int from, const PipePool::Pipe& pipe, std::size_t& held, bool spliced_before) {
    while (held < pipe.capacity) {
        ssize_t n = ::splice(from, nullptr, pipe.write_fd, nullptr, pipe.capacity - held,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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

// A plain copy through a pooled buffer: wait until readable, then take a buffer for one read and
// its write, so an idle direction holds none.
Task<> bufferedCopy(StreamPtr from, StreamPtr to) {
    for (;;) {
        asio::error_code ec = co_await from->waitReadable();
        if (ec) co_return;
        BufferPool::Buffer buf = BufferPool::take();
        auto [rec, n] = co_await from->readSome(asio::buffer(buf.get(), kCopyBufferSize));
        if (n > 0) {
            asio::error_code wec = co_await to->writeAll(asio::buffer(buf.get(), n));
            if (wec) co_return;
        }
        if (rec) co_return;
    }
}

// What one readable turn of the splice copier came to.
enum class Turn { kAgain, kEnd, kRefused, kWaitWrite };

// Moves bytes socket to pipe to socket until the source would block, the destination would block
// (the bytes stay in the pipe), the fair share is used up, or the stream ends. The pipe is taken
// here and given back once empty.
Turn spliceTurn(int src, int dst, PipePool::Pipe& pipe, std::size_t& held, bool& spliced) {
    std::size_t moved = 0;
    for (;;) {
        if (held > 0) {
            Drain d = drainPipe(pipe, dst, held);
            if (d == Drain::kWouldBlock) return Turn::kWaitWrite;
            if (d == Drain::kFailed) return Turn::kEnd;
        }
        if (moved >= kFairShare) return Turn::kAgain;
        if (pipe.read_fd < 0) {
            std::optional<PipePool::Pipe> p = PipePool::take();
            if (!p) return Turn::kRefused;  // out of descriptors: copy through a buffer instead
            pipe = *p;
        }
        Fill fill = fillPipe(src, pipe, held, spliced);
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

// One direction between plain sockets with splice(2) (zero copy); the pipe is held only while
// bytes move. Falls back to the buffered copy when splice is refused.
Task<> spliceCopy(StreamPtr from, StreamPtr to) {
    Socket& src = from->socket();
    Socket& dst = to->socket();
    asio::error_code ignored;
    src.non_blocking(true, ignored);
    dst.non_blocking(true, ignored);
    PipePool::Pipe pipe;
    std::size_t held = 0;
    bool spliced = false;
    Turn turn = Turn::kAgain;
    for (;;) {
        // Readable, or writable again while the pipe still holds bytes. A wait on a socket that
        // is ready completes through the scheduler, which is also how a busy copier yields.
        const bool for_write = turn == Turn::kWaitWrite;
        auto [ec] = co_await (for_write ? dst : src).async_wait(for_write ? Socket::wait_write : Socket::wait_read,
                                                                kTuple);
        if (ec || !src.is_open() || !dst.is_open()) break;
        // After the source has ended a turn still drains what the pipe holds: a socket at its end
        // keeps reporting it.
        turn = spliceTurn(src.native_handle(), dst.native_handle(), pipe, held, spliced);
        if (turn == Turn::kEnd || turn == Turn::kRefused) break;
    }
    if (pipe.read_fd >= 0) PipePool::give(pipe, held == 0);
    if (turn == Turn::kRefused) co_await bufferedCopy(std::move(from), std::move(to));
}

}  // namespace

void BufferPool::Release::operator()(char* p) const {
    if (free_buffers.size() < kBuffersKept) {
        free_buffers.push_back(p);
    } else {
        delete[] p;
    }
}

BufferPool::Buffer BufferPool::take() {
    if (!free_buffers.empty()) {
        char* p = free_buffers.back();
        free_buffers.pop_back();
        return Buffer(p);
    }
    return Buffer(new char[kCopyBufferSize]);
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

Task<> pipeAndClose(StreamPtr conn_in, StreamPtr conn_to) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Completion>();
    const bool plain = conn_in->isPlain() && conn_to->isPlain();
    auto copier = [plain](StreamPtr from, StreamPtr to) {
        return plain ? spliceCopy(std::move(from), std::move(to)) : bufferedCopy(std::move(from), std::move(to));
    };
    auto post = [done](std::exception_ptr) { done->post(); };
    asio::co_spawn(ex, copier(conn_to, conn_in), post);  // backend to client
    asio::co_spawn(ex, copier(conn_in, conn_to), post);  // client to backend
    // Whichever direction ends first ends both; the backend is closed before the client.
    if (!done->posted()) co_await done->waitFirst();
    co_await conn_to->close();
    co_await conn_in->close();
}

}  // namespace vextrolan

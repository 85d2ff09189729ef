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

    Task<> waitFirst() {
        if (posted_ > 0) co_return;
        co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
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

// One direction of the relay until end of stream or an error. Plain to plain goes socket to pipe
// to socket (zero copy); the pipe is taken when the source turns readable and given back once it
// is empty and the source has nothing more right now. Otherwise, or when splice is refused, a
// buffered copy: wait until readable, then take a buffer for one read and its write.
Task<> copyDirection(StreamPtr from, StreamPtr to) {
    bool splice_ok = from->isPlain() && to->isPlain();
    if (splice_ok) {
        Socket& src = from->socket();
        Socket& dst = to->socket();
        asio::error_code ignored;
        src.non_blocking(true, ignored);
        dst.non_blocking(true, ignored);
        bool spliced = false;
        while (splice_ok) {
            auto [ec] = co_await src.async_wait(Socket::wait_read, kTuple);
            if (ec || !src.is_open()) co_return;
            std::optional<PipePool::Pipe> pipe = PipePool::take();
            if (!pipe) break;  // out of descriptors: copy through a buffer instead

            std::size_t held = 0, moved = 0;
            Fill fill = Fill::kData;
            bool failed = false;
            while (fill == Fill::kData && moved < kFairShare) {
                fill = fillPipe(src.native_handle(), *pipe, held, spliced);
                moved += held;
                spliced = spliced || held > 0;
                while (held > 0 && !failed) {
                    Drain d = drainPipe(*pipe, dst.native_handle(), held);
                    if (d == Drain::kFailed) failed = true;
                    if (d != Drain::kWouldBlock) continue;
                    auto [wec] = co_await dst.async_wait(Socket::wait_write, kTuple);
                    if (wec || !dst.is_open()) failed = true;
                }
                if (failed) fill = Fill::kEnd;
            }
            PipePool::give(*pipe, held == 0);
            if (fill == Fill::kEnd) co_return;
            if (fill == Fill::kRefused) splice_ok = false;
            if (fill == Fill::kData) {
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable_t<Executor>{});
            }
        }
    }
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
    auto post = [done](std::exception_ptr) { done->post(); };
    asio::co_spawn(ex, copyDirection(conn_to, conn_in), post);  // backend to client
    asio::co_spawn(ex, copyDirection(conn_in, conn_to), post);  // client to backend
    // Whichever direction ends first ends both; the backend is closed before the client.
    co_await done->waitFirst();
    co_await conn_to->close();
    co_await conn_in->close();
}

}  // namespace vextrolan

#include "tunnel/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vextrolan {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Large pipes mean fewer splice calls per byte; the pages are only pinned while data moves.
constexpr int kPipeSize = 1024 * 1024;
// Free objects kept per thread; more than this are given back to the system.
constexpr std::size_t kPoolKeep = 64;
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
// the handler waits for the first.
class Completion {
public:
    explicit Completion(const asio::any_io_executor& ex) : timer_(ex) {}
    void post() {
        ++posted_;
        timer_.cancel();
    }
    asio::awaitable<void> waitFirst() {
        if (posted_ > 0) co_return;
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(kTuple);
    }

private:
    asio::steady_timer timer_;
    int posted_ = 0;
};

// A plain copy through a pooled buffer: wait until readable, then take a buffer for one read and
// its write.
asio::awaitable<void> bufferedCopy(StreamPtr from, StreamPtr to) {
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

// Writes what the pipe holds to the socket; false when the socket failed or was closed.
asio::awaitable<bool> drainPipe(const PipePool::Pipe& pipe, std::size_t& held, tcp::socket& to) {
    while (held > 0) {
        ssize_t m = ::splice(pipe.read_fd, nullptr, to.native_handle(), nullptr, held,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            held -= static_cast<std::size_t>(m);
        } else if (m < 0 && errno == EAGAIN) {
            auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
            if (ec || !to.is_open()) co_return false;
        } else if (m < 0 && errno == EINTR) {
            continue;
        } else {
            co_return false;
        }
    }
    co_return true;
}

enum class Step { kMore, kDone, kRefused };

// Zero-copy relay of one direction between plain sockets: socket to pipe to socket. The pipe is
// taken when the source turns readable and given back as soon as it is empty and the source has
// nothing more right now.
asio::awaitable<Step> spliceCopy(tcp::socket& from, tcp::socket& to) {
    bool first = true;
    for (;;) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (ec || !from.is_open()) co_return Step::kDone;
        std::optional<PipePool::Pipe> pipe = PipePool::take();
        if (!pipe) co_return Step::kRefused;

        std::size_t held = 0, moved = 0;
        Step outcome = Step::kMore;
        for (;;) {
            ssize_t n = ::splice(from.native_handle(), nullptr, pipe->write_fd, nullptr, pipe->capacity - held,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                held += static_cast<std::size_t>(n);
                first = false;
            } else if (n == 0) {
                outcome = Step::kDone;  // end of stream
            } else if (errno == EAGAIN || errno == EINTR) {
                if (held == 0 && errno == EAGAIN) break;  // nothing to move: give the pipe back
            } else if (first && (errno == EINVAL || errno == ENOSYS)) {
                outcome = Step::kRefused;
            } else {
                outcome = Step::kDone;
            }
            if (held > 0) {
                moved += held;
                bool drained = co_await drainPipe(*pipe, held, to);
                if (!drained) outcome = Step::kDone;
            }
            if (outcome != Step::kMore) break;
            if (moved >= kFairShare) break;
        }
        PipePool::give(*pipe, held == 0);
        if (outcome != Step::kMore) co_return outcome;
        if (moved >= kFairShare) {
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> copyDirection(StreamPtr from, StreamPtr to) {
    if (from->isPlain() && to->isPlain()) {
        from->socket().non_blocking(true);
        to->socket().non_blocking(true);
        Step last = co_await spliceCopy(from->socket(), to->socket());
        if (last != Step::kRefused) co_return;
    }
    co_await bufferedCopy(std::move(from), std::move(to));
}

}  // namespace

void BufferPool::Release::operator()(char* p) const {
    if (free_buffers.size() < kPoolKeep) {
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
    if (empty && free_pipes.size() < kPoolKeep) {
        free_pipes.push_back(p);
    } else {
        closePipe(p);
    }
}

std::size_t PipePool::idleCount() { return free_pipes.size(); }

asio::awaitable<void> pipeAndClose(StreamPtr conn_in, StreamPtr conn_to) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Completion>(ex);
    auto post = [done](std::exception_ptr) { done->post(); };
    asio::co_spawn(ex, copyDirection(conn_to, conn_in), post);  // backend to client
    asio::co_spawn(ex, copyDirection(conn_in, conn_to), post);  // client to backend
    // Whichever direction ends first ends both; the backend is closed before the client.
    co_await done->waitFirst();
    co_await conn_to->close();
    co_await conn_in->close();
}

}  // namespace vextrolan

#include "net/stream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <asio/error.hpp>
#include <asio/write.hpp>

namespace vextrolan {

Task<asio::error_code> PlainStream::waitReadable() {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
    co_return ec;
}

Task<std::tuple<asio::error_code, std::size_t>> PlainStream::readSome(asio::mutable_buffer buf) {
    // Callers read once the socket is readable: then the read is made at once, without the trip
    // through the scheduler that an asynchronous read's completion takes. Meanwhile other
    // connections would take their own buffers, so that a thread's connections all held one at a
    // time.
    for (;;) {
        const ssize_t got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) co_return std::tuple{asio::error_code(), static_cast<std::size_t>(got)};
        if (got == 0 && buf.size() > 0) co_return std::tuple{asio::error_code(asio::error::eof), std::size_t{0}};
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return std::tuple{asio::error_code(errno, asio::error::get_system_category()), std::size_t{0}};
        }
        break;
    }
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    co_return std::tuple{ec, n};
}

Task<asio::error_code> PlainStream::writeAll(asio::const_buffer buf) {
    // What the socket takes now is sent at once, for the same reason as reads are made at once;
    // only the rest waits.
    while (buf.size() > 0) {
        const ssize_t sent = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            buf += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return asio::error_code(errno, asio::error::get_system_category());
        }
        break;
    }
    if (buf.size() == 0) co_return asio::error_code();
    auto [ec, n] = co_await asio::async_write(socket_, buf, kTuple);
    (void)n;
    co_return ec;
}

Task<> PlainStream::close() {
    closeSocket(socket_);
    co_return;
}

void PlainStream::cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
}

std::size_t Stream::writeRoom() {
    const int fd = socket().native_handle();
    int limit = 0;
    int held = 0;
    socklen_t len = sizeof limit;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limit, &len) != 0 || ::ioctl(fd, SIOCOUTQ, &held) != 0) {
        return SIZE_MAX;
    }
    // The limit counts the kernel's bookkeeping too, which for small segments is as large as the
    // bytes: half of what is left, less a margin, keeps the estimate on the safe side.
    const long room = (static_cast<long>(limit) - held - held / 4) / 2 - 4096;
    return room > 0 ? static_cast<std::size_t>(room) : 0;
}

Task<asio::error_code> Stream::waitWritable() {
    auto [ec] = co_await socket().async_wait(Socket::wait_write, kTuple);
    if (!ec && !socket().is_open()) ec = asio::error::operation_aborted;
    co_return ec;
}

void closeSocket(Socket& s) {
    asio::error_code ignored;
    s.close(ignored);
}

ErrorKind connectErrorKind(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused) return ErrorKind::kRefused;
    if (ec == asio::error::timed_out) return ErrorKind::kTimedOut;
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
        return ErrorKind::kUnreachable;
    }
    return ErrorKind::kOther;
}

}  // namespace vextrolan

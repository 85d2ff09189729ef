#include "net/stream.h"

#include <asio/write.hpp>

namespace vextrolan {

Task<asio::error_code> PlainStream::waitReadable() {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
    co_return ec;
}

Task<std::tuple<asio::error_code, std::size_t>> PlainStream::readSome(asio::mutable_buffer buf) {
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    co_return std::tuple{ec, n};
}

Task<asio::error_code> PlainStream::writeAll(asio::const_buffer buf) {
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

void closeSocket(Socket& s) {
    asio::error_code ignored;
    s.close(ignored);
}

}  // namespace vextrolan

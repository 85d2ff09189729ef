/*
 * Carries the relayed bytes over a TCP socket unchanged, and hands failures back to the awaiting
 * caller as error codes.
 */
#include "tunnel/stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vextrolan {

namespace {
// Makes co_await yield the error code inside a tuple, so a reset or closed connection arrives as a
// value, not as an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<asio::error_code> PlainStream::waitReadable() {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    co_return ec;
}

asio::awaitable<std::tuple<asio::error_code, std::size_t>> PlainStream::readSome(asio::mutable_buffer buf) {
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    co_return std::tuple{ec, n};
}

asio::awaitable<asio::error_code> PlainStream::writeAll(asio::const_buffer buf) {
    // async_write repeats partial writes until the buffer is used up or one fails. The count is
    // dropped, so after an error the caller cannot tell how much was sent.
    auto [ec, n] = co_await asio::async_write(socket_, buf, kTuple);
    (void)n;
    co_return ec;
}

asio::awaitable<void> PlainStream::close() {
    closeSocket(socket_);
    co_return;
}

void closeSocket(tcp::socket& s) {
    asio::error_code ignored;
    // The overload with an error code does not throw.
    s.close(ignored);
}

}  // namespace vextrolan

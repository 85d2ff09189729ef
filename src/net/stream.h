// One side of a relay: a byte stream over a TCP socket, carrying plain bytes or TLS records.
// The relay only sees this interface; a plain stream also exposes its socket so that plain-to-plain
// relays can move bytes with splice(2) instead of copying them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"

namespace vextrolan {

using tcp = asio::ip::tcp;

// Everything in the engine is bound to the concrete io_context executor rather than the
// type-erased any_io_executor: every socket, pending operation and coroutine frame carries one,
// and the small one keeps an idle connection small.
using Executor = asio::io_context::executor_type;
template <typename T = void>
using Task = asio::awaitable<T, Executor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
// Completion token of the data path: results as a tuple, never an exception.
// With g++ 12, keep every co_await a statement of its own (`auto x = co_await ...;`): a co_await
// inside an if condition or inside another co_await's operands corrupted the coroutine frame.
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{});

// Every operation runs on the io_context that owns the socket; at most one read-side and one
// write-side operation are in flight at a time (one per copier direction).
class Stream {
public:
    virtual ~Stream() = default;

    // Completes once a read would find data, end of stream or an error, without taking a buffer;
    // idle connections wait here. A TLS stream runs its pending handshake from here.
    virtual Task<asio::error_code> waitReadable() = 0;
    // Reads at most the buffer's size; end of stream is asio::error::eof.
    virtual Task<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) = 0;
    // Writes the whole buffer or fails.
    virtual Task<asio::error_code> writeAll(asio::const_buffer buf) = 0;
    // Ends the stream; operations pending on it complete with an error. Errors are ignored. A TLS
    // stream whose handshake completed and that has no write in progress sends close-notify first
    // (within 5 seconds).
    virtual Task<> close() = 0;
    // Makes the operations pending on the stream complete with operation_aborted, without closing
    // it, so a copier waiting on it returns.
    virtual void cancel() = 0;

    // About how many bytes a write could hand to the socket now without waiting, from its send
    // buffer's size and what it still holds; SIZE_MAX when the socket does not tell.
    virtual std::size_t writeRoom();
    // Completes once the socket takes writes again (or has failed).
    Task<asio::error_code> waitWritable();

    // The TCP socket underneath (for socket options and for the splice path).
    virtual Socket& socket() = 0;
    // True when the bytes on the socket are the relayed bytes themselves, so they may be spliced.
    virtual bool isPlain() const { return false; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Plain TCP.
class PlainStream final : public Stream {
public:
    explicit PlainStream(Socket s) : socket_(std::move(s)) {}

    Task<asio::error_code> waitReadable() override;
    Task<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override;
    Task<asio::error_code> writeAll(asio::const_buffer buf) override;
    Task<> close() override;
    void cancel() override;

    Socket& socket() override { return socket_; }
    bool isPlain() const override { return true; }

private:
    Socket socket_;
};

// Closes at once, for the error paths that cannot wait.
void closeSocket(Socket& s);

// The kind of a failed connect, from the system's error.
ErrorKind connectErrorKind(const asio::error_code& ec);

}  // namespace vextrolan

// One side of a relay: a byte stream over a TCP socket, carrying plain bytes or TLS records.
// The relay only sees this interface; a plain stream also exposes its socket so that plain-to-plain
// relays can move bytes with splice(2) instead of copying them.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

namespace vextrolan {

using tcp = asio::ip::tcp;

// Every operation runs on the io_context that owns the socket; at most one read-side and one
// write-side operation are in flight at a time (one per copier direction).
class Stream {
public:
    virtual ~Stream() = default;

    // Completes once a read would find data, end of stream or an error, without taking a buffer;
    // idle connections wait here. A TLS stream runs its pending handshake from here.
    virtual asio::awaitable<asio::error_code> waitReadable() = 0;
    // Reads at most the buffer's size; end of stream is asio::error::eof.
    virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) = 0;
    // Writes the whole buffer or fails.
    virtual asio::awaitable<asio::error_code> writeAll(asio::const_buffer buf) = 0;
    // Ends the stream; operations pending on it complete with an error. Errors are ignored. A TLS
    // stream whose handshake completed and that has no write in progress sends close-notify first.
    virtual asio::awaitable<void> close() = 0;

    // The TCP socket underneath (for socket options and for the splice path).
    virtual tcp::socket& socket() = 0;
    // True when the bytes on the socket are the relayed bytes themselves, so they may be spliced.
    virtual bool isPlain() const { return false; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Plain TCP.
class PlainStream final : public Stream {
public:
    explicit PlainStream(tcp::socket s) : socket_(std::move(s)) {}

    asio::awaitable<asio::error_code> waitReadable() override;
    asio::awaitable<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override;
    asio::awaitable<asio::error_code> writeAll(asio::const_buffer buf) override;
    asio::awaitable<void> close() override;

    tcp::socket& socket() override { return socket_; }
    bool isPlain() const override { return true; }

private:
    tcp::socket socket_;
};

// Closes at once, for the error paths that cannot wait.
void closeSocket(tcp::socket& s);

}  // namespace vextrolan

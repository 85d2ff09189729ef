// A TLS connection driven directly on its non-blocking socket: SSL_read_ex / SSL_write_ex on the
// descriptor, waiting on the socket when OpenSSL wants to read or write. No BIO pair and no fixed
// buffers of our own, so an idle connection holds only what OpenSSL keeps (its buffers are released
// while idle).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "tls/context.h"
#include "net/stream.h"

namespace vextrolan {

// Record sizing: while a connection is young (and again after it has been quiet for a second),
// each record carries at most kSmallRecord bytes, which fits one TCP segment even over IPv6 with
// timestamps and the largest record overhead, so the first bytes can be decrypted as soon as they
// arrive. After kSmallPhaseBytes have been written, records are filled to the 16 KiB maximum.
inline constexpr std::size_t kSmallRecord = 1360;
inline constexpr std::size_t kFullRecord = 16384;
inline constexpr std::size_t kSmallPhaseBytes = 128 * 1024;
inline constexpr std::chrono::milliseconds kIdleRestart{1000};
// Read-ahead buffer of a connection that carries bulk data: room for the eight full records a relay
// turn moves (each at most 16 KiB plus its overhead), so one read(2) takes them all. Until its first
// full record a connection reads with the library's one-record buffer, which keeps handshakes and
// small exchanges from spreading large blocks through the heap.
inline constexpr std::size_t kBulkReadAhead = 8 * (16384 + 256) + 512;
// The longest a close waits for its close-notify to leave.
inline constexpr std::chrono::seconds kCloseNotifyLimit{5};

class TLSStream final : public Stream {
public:
    // A server stream starts before its handshake, which runs on the first wait for data (or is
    // joined by the first write). A client stream is handed over after its handshake completed.
    TLSStream(Socket socket, SslPtr ssl, bool handshake_done, bool record_sizing_disabled);
    ~TLSStream() override;

    Task<asio::error_code> waitReadable() override;
    Task<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override;
    Task<asio::error_code> writeAll(asio::const_buffer buf) override;
    Task<> close() override;
    void cancel() override;

    Socket& socket() override { return socket_; }

private:
    enum class Handshake { kPending, kRunning, kDone, kFailed };

    Task<asio::error_code> handshake();
    // The largest record to write next, by the sizing rule above.
    std::size_t recordLimit();

    Socket socket_;
    SslPtr ssl_;
    Handshake state_;
    bool record_sizing_disabled_;
    bool writing_ = false;
    // A write that ended in the middle of a record: no close-notify may follow it.
    bool write_broken_ = false;
    bool closed_ = false;
    bool bulk_reads_ = false;  // the read-ahead buffer has been enlarged
    // Wakes a writer that waits for the handshake the reader is running.
    Timer handshake_done_;
    std::size_t sent_ = 0;  // bytes written since the small-record phase began
    std::chrono::steady_clock::time_point last_write_{};
};

// The stream of an accepted socket of a TLS listener; the server handshake runs on its first read
// (or write), inside the relay. Without an SSL the stream fails its first operation.
StreamPtr acceptTLSStream(Socket socket, const std::shared_ptr<const TLSContext>& context);

// The client handshake on a socket connected to the backend, then its stream. The socket stays the
// caller's until success (then the stream owns it), so the dial's time-out can close it to end the
// handshake. On failure, the error says why (the pinning text, the verification result or the
// library's reason).
Task<Result<StreamPtr>> connectTLSStream(Socket& socket, const std::shared_ptr<const TLSContext>& context);

}  // namespace vextrolan

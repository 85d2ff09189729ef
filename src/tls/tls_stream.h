// A TLS connection driven directly on its non-blocking socket: SSL_read_ex / SSL_write_ex on the
// descriptor, waiting on the socket when OpenSSL wants to read or write. No BIO pair and no fixed
// buffers of our own, so an idle connection holds only what OpenSSL keeps (its buffers are released
// while idle).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/stream.h"
#include "net/tls_facts.h"
#include "tls/backend_profile.h"
#include "tls/context.h"

namespace vextrolan {

// Record sizing: while a connection is young (and again after it has been quiet for a second),
// each record carries at most kSmallRecord bytes, which fits one TCP segment even over IPv6 with
// timestamps and the largest record overhead, so the first bytes can be decrypted as soon as they
// arrive. After kSmallPhaseBytes have been written, records are filled to the 16 KiB maximum.
inline constexpr std::size_t kSmallRecord = 1360;
inline constexpr std::size_t kFullRecord = 16384;
inline constexpr std::size_t kSmallPhaseBytes = 128 * 1024;
inline constexpr std::chrono::milliseconds kIdleRestart{1000};
// The longest a close waits for its close-notify to leave.
inline constexpr std::chrono::seconds kCloseNotifyLimit{5};

class TLSStream final : public Stream {
public:
    // Both sides hand their stream over once the handshake has completed.
    TLSStream(Socket socket, SslPtr ssl, bool record_sizing_disabled);

    Task<asio::error_code> waitReadable() override;
    Task<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override;
    Task<asio::error_code> writeAll(asio::const_buffer buf) override;
    Task<> close() override;
    void cancel() override;

    // In bytes before encryption: each full record adds a few dozen bytes.
    std::size_t writeRoom() override;
    Socket& socket() override { return socket_; }

private:
    // The largest record to write next, by the sizing rule above.
    std::size_t recordLimit();

    Socket socket_;
    SslPtr ssl_;
    bool record_sizing_disabled_;
    bool writing_ = false;
    // A write that ended in the middle of a record: no close-notify may follow it.
    bool write_broken_ = false;
    bool closed_ = false;
    std::size_t sent_ = 0;  // bytes written since the small-record phase began
    std::chrono::steady_clock::time_point last_write_{};
};

// The server handshake on a socket accepted by a TLS listener, with every check of the listener's
// policy and pinning, then its stream. The SSL is made only here, so a client that has sent
// nothing yet costs no TLS state: call it once the socket is readable. The socket stays the
// caller's until success (then the stream owns it), so a time-out can close it to end the
// handshake. With facts given, they are filled in on success; on failure, the server name and the
// certificate's subject are, as far as the client sent them. The listener's observer, if any, is
// told how the handshake went and, on success, how long it took from the client's first byte.
Task<Result<StreamPtr>> acceptTLSStream(Socket& socket, const std::shared_ptr<const TLSContext>& context,
                                        TLSFacts* facts = nullptr);

// The backend side's TLS: the client handshake, with the tunnel's backend profile, on a socket
// connected to the backend, then its stream. The socket stays the caller's until success (then the
// stream owns it). On failure, the error says why (the profile's own error when its context could
// not be made, the pinning text, the verification result or the library's reason). The profile's
// warnings are the caller's to print.
Task<Result<StreamPtr>> connectTLSStream(Socket& socket, const BackendProfile& profile);

}  // namespace vextrolan

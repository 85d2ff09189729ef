// What a listener's server handshakes came to, told to whoever counts them, without any OpenSSL
// type: the reason of a failure is a plain enum.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vextrolan {

enum class HandshakeFailure : std::uint8_t {
    kTimeout,   // this side closed the connection before the handshake completed (its time-out)
    kVerify,    // the client's certificate failed verification, or a required one was not sent
    kPin,       // the client's certificate is not one of the pinned ones
    kProtocol,  // the library refused the exchange or the client sent an alert
    kOther,     // the client went away, or a system error
};
inline constexpr std::size_t kHandshakeFailureKinds = 5;

// Told on the connection's own thread, once per handshake that ran to an end. A handshake ended by a
// cancel on a socket still open is neither.
class HandshakeObserver {
public:
    virtual void handshakeDone(std::chrono::steady_clock::duration took) const = 0;
    virtual void handshakeFailed(HandshakeFailure why) const = 0;

protected:
    ~HandshakeObserver() = default;
};

}  // namespace vextrolan

// What a listener's server handshakes came to, and which certificate a backend presented, told to
// whoever counts them without any OpenSSL type: the reason of a failure is a plain enum, and the
// certificate is read only as far as the observer asks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// OpenSSL's X509, which this header does not include.
struct x509_st;

namespace vextrolan {

enum class HandshakeFailure : std::uint8_t {
    kTimeout,   // this side closed the connection before the handshake completed (its time-out)
    kVerify,    // the client's certificate failed verification, or a required one was not sent
    kPin,       // the client's certificate is not one of the pinned ones
    kProtocol,  // the library refused the exchange or the client sent an alert
    kOther,     // the client went away, or a system error
};
inline constexpr std::size_t kHandshakeFailureKinds = 5;

// The certificate a backend presented at a successful handshake: its end date, read for every
// dial, and whom it names, read only when asked.
class PresentedCertificate {
public:
    PresentedCertificate(x509_st* cert, std::int64_t not_after) : cert_(cert), not_after_(not_after) {}
    std::int64_t notAfter() const { return not_after_; }  // seconds since the epoch
    std::string subject() const;                          // the common name, else the first DNS name

private:
    x509_st* cert_;
    std::int64_t not_after_;
};

// Told on the connection's own thread: of a listener's handshakes, once per handshake that ran to an
// end (one ended by a cancel on a socket still open is neither); of a dial's, the certificate its
// backend presented when the handshake succeeded.
class HandshakeObserver {
public:
    virtual void handshakeDone(std::chrono::steady_clock::duration took) const = 0;
    virtual void handshakeFailed(HandshakeFailure why) const = 0;
    virtual void backendCertificate(const PresentedCertificate& cert) const = 0;

protected:
    ~HandshakeObserver() = default;
};

}  // namespace vextrolan

// Errors are values: an operation returns its result or an Error whose text is what messages show.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vextrolan {

// A line of a file a user wrote.
struct SourcePlace {
    std::string file;  // empty: no file is known
    int line = 0;      // 0: no line is known
    bool operator==(const SourcePlace&) const = default;
};

// What went wrong, set where the error arises, so that counters, log lines and tools can tell
// failures apart without reading the text: the text is only ever shown.
enum class ErrorKind : std::uint8_t {
    kOther,
    kRefused,                  // the peer refused the connection
    kTimedOut,                 // a time-out ran out, ours or the system's
    kUnreachable,              // no route to the network or host
    kNameLookup,               // a name did not resolve, or resolved to no address
    kTlsSetup,                 // the TLS context or connection state could not be made
    kTlsHandshake,             // the TLS handshake failed
    kCertificateVerification,  // the peer's certificate did not verify
    kPinning,                  // the peer's certificate is not one of the pinned ones
    kProxyHeader,              // a PROXY header could not be read
    kPassphrase,               // an encrypted key's pass phrase is wrong or missing
    kConfiguration,            // the configuration text is wrong at a file and line (where)
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::kOther;
    // The system error behind it (0 when there is none), so that callers can tell a missing file
    // from other failures without reading the text.
    int sys_errno = 0;
    // The configuration key whose value is refused, when the error is about one, so that a caller
    // can point at its line without reading the text.
    std::string key;
    // The line of configuration text the error is about, when it is about one, so that a tool can
    // point at it without reading the text.
    SourcePlace where;

    Error() = default;
    explicit Error(std::string t, int e = 0) : text(std::move(t)), sys_errno(e) {}
    Error(std::string t, ErrorKind k, int e = 0) : text(std::move(t)), kind(k), sys_errno(e) {}
    Error(std::string t, SourcePlace at) : text(std::move(t)), kind(ErrorKind::kConfiguration), where(std::move(at)) {}
    bool operator==(const Error&) const = default;
};

// The error as it is, of the kind given.
inline Error withKind(Error error, ErrorKind kind) {
    error.kind = kind;
    return error;
}

// "op path: reason" from errno, the form every file error takes.
Error systemError(std::string_view op, std::string_view path, int err = errno);
// "op: reason" from errno.
Error systemError(std::string_view op, int err = errno);
// An error about the value of one configuration key.
Error keyError(std::string_view key, std::string text);

// No value means success.
using Status = std::optional<Error>;

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace vextrolan

// Errors are values: an operation returns its result or an Error whose text is what messages show.
#pragma once

#include <cerrno>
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

struct Error {
    std::string text;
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
    Error(std::string t, SourcePlace at) : text(std::move(t)), where(std::move(at)) {}
    bool operator==(const Error&) const = default;
};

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

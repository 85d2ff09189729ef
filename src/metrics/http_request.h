// The request head of a metrics scrape, read incrementally from whatever the socket delivers. Pure
// and bounded: it keeps at most kMaxHead bytes, never reads past the head, and decides as soon as
// the bytes allow it, so a client can neither make it grow nor keep it busy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vextrolan {

class HttpRequestReader {
public:
    // A head longer than this (request line, header lines and the blank line) is refused with 431.
    static constexpr std::size_t kMaxHead = 8 * 1024;

    enum class State { kNeedMore, kComplete, kMalformed, kTooLarge };

    // Takes the next bytes; returns the state after them. Once the state is not kNeedMore it stays,
    // and further bytes are ignored (a body or a pipelined request is never read).
    State feed(std::string_view bytes);
    State state() const { return state_; }

    // Valid once kComplete: the request line's parts.
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // The path of the target: up to '?' or '#'.
    std::string_view path() const;

private:
    // The head is complete in head_ (without its blank line): checks its lines.
    State parseHead();

    State state_ = State::kNeedMore;
    std::string head_;
    // How far head_ has been searched for the end of the head.
    std::size_t scanned_ = 0;
    std::string method_;
    std::string target_;
};

}  // namespace vextrolan

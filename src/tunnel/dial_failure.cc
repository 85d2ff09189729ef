/*
 * Sorts a dial's error into a counter category by the wording of its text alone, so a change to
 * the dial's messages must be matched here.
 */
#include "tunnel/dial_failure.h"

#include <string>
#include <string_view>

#include <asio/error.hpp>

namespace vextrolan {

DialFailure dialFailureOf(const Error& error) {
    const std::string_view text = error.text;
    if (!text.starts_with("dial tcp ")) return DialFailure::kTls;
    if (text.ends_with(": i/o timeout")) return DialFailure::kTimeout;
    if (text.find(": lookup ") != std::string_view::npos || text.ends_with(": no addresses")) {
        return DialFailure::kLookup;
    }
    // connectInTurn reports "connect: " and the system's message.
    static const std::string refused = ": connect: " + asio::error_code(asio::error::connection_refused).message();
    // A connect that the system itself gives up on counts as a time-out too, though its text lacks
    // the "i/o timeout" ending.
    static const std::string timed_out = ": connect: " + asio::error_code(asio::error::timed_out).message();
    if (text.ends_with(refused)) return DialFailure::kRefused;
    if (text.ends_with(timed_out)) return DialFailure::kTimeout;
    return DialFailure::kOther;
}

}  // namespace vextrolan

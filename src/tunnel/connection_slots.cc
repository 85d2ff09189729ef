#include "tunnel/connection_slots.h"

#include <asio/post.hpp>

namespace vextrolan {

Task<> ConnectionSlots::waitForSlot() {
    // The check and the wait run on the loop's thread, and so does the wake-up the releasing thread
    // posts: a slot freed after the check wakes the wait that follows it.
    while (held_.load(std::memory_order_acquire) >= limit_) {
        wake_.expires_at(Timer::time_point::max());
        auto [ec] = co_await wake_.async_wait(kTuple);
        (void)ec;
    }
}

void ConnectionSlots::release() {
    // Only the release that brings the count below the limit can find the loop waiting.
    if (held_.fetch_sub(1, std::memory_order_acq_rel) == limit_) {
        asio::post(wake_.get_executor(), [this] { wake_.cancel(); });
    }
}

}  // namespace vextrolan

#include "common/line_queue.h"

namespace vextrolan {

bool LineQueue::push(std::string_view text, bool keep) {
    {
        std::lock_guard lock(mutex_);
        if (!keep && pending_.size() + text.size() > capacity_) {
            ++dropped_untold_;
            dropped_total_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const bool was_empty = pending_.empty();
        pending_.append(text);
        // The writer sleeps only on an empty queue, so only the first line needs to wake it.
        if (!was_empty) return true;
    }
    has_text_.notify_one();
    return true;
}

bool LineQueue::take(Batch& batch, bool wait) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !pending_.empty() || dropped_untold_ > 0; };
    if (wait) {
        has_text_.wait(lock, ready);
    } else if (!ready()) {
        return false;
    }
    batch.text.clear();
    batch.text.swap(pending_);
    batch.dropped = dropped_untold_;
    dropped_untold_ = 0;
    writing_ = true;
    ++taken_;
    return true;
}

void LineQueue::written() {
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        ++written_;
    }
    progress_.notify_all();
}

bool LineQueue::drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Each batch takes everything that waits, so what waits now goes out with the next one; with
    // nothing waiting, the batch being written (if any) is the last to wait for.
    const std::uint64_t last = !pending_.empty() || dropped_untold_ > 0 ? taken_ + 1 : taken_;
    return progress_.wait_for(lock, limit, [this, last] { return written_ >= last; });
}

}  // namespace vextrolan

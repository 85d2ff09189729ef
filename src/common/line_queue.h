// Lines on their way to a slow reader, bounded in bytes: whoever makes a line only appends it, one
// writer takes everything that waits and writes it. When the bound is reached lines are dropped and
// counted instead of making their makers wait, so a reader that stops reading costs lines, never
// time on the threads that make them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vextrolan {

class LineQueue {
public:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;

    explicit LineQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Appends the text, one or more whole lines, unless it would take the queue past its bound: then
    // it is dropped, counted, and false returned. A kept text (a rare line that must not be lost,
    // such as the start's success) goes in whatever the bound. Any thread.
    bool push(std::string_view text, bool keep = false);

    // What the writer takes in one go: the text in the order it came, and the lines dropped since
    // the last batch said so (lost after every line of this text was queued, or while it waited).
    struct Batch {
        std::string text;
        std::uint64_t dropped = 0;
    };
    // Waits until there is text or a loss to tell, then takes it all into `batch` (its buffer is
    // reused, so a steady flow allocates nothing). With wait off it returns false when there is
    // nothing. Until written() the queue counts the batch as being written.
    bool take(Batch& batch, bool wait = true);
    void written();

    // Waits until everything queued before the call (and the loss told with it) is written, at
    // most `limit`; false when it was not. Lines queued meanwhile are not waited for, so a steady
    // flow from other threads cannot hold it.
    bool drained(std::chrono::milliseconds limit);

    // Every line dropped so far.
    std::uint64_t droppedTotal() const { return dropped_total_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable has_text_;
    std::condition_variable progress_;
    std::string pending_;
    std::uint64_t dropped_untold_ = 0;
    bool writing_ = false;
    std::uint64_t taken_ = 0;    // batches taken so far
    std::uint64_t written_ = 0;  // of those, the ones written
    std::atomic<std::uint64_t> dropped_total_{0};
};

}  // namespace vextrolan

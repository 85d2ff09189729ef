#include "tunnel/warning_limit.h"

#include <asio/post.hpp>

namespace vextrolan {

WarningLimiter::WarningLimiter(std::string tunnel_name, Executor executor, Clock clock, Sink sink)
    : tunnel_name_(std::move(tunnel_name)), clock_(std::move(clock)), sink_(std::move(sink)), timer_(executor) {}

std::int64_t WarningLimiter::steadySeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

void WarningLimiter::summarise(const std::string& text, Count& count) {
    if (count.left_out == 0) return;
    sink_(Message{"%d more warnings like \"%s\" on tunnel %s were left out.",
                  {count.left_out, text, tunnel_name_},
                  std::nullopt});
    count.left_out = 0;
}

void WarningLimiter::warn(Message m) {
    // The text a warning is counted by: its first line as printed, without the label.
    std::string text = formatText(m.format, m.args);
    warnCountedAs(std::move(m), std::move(text));
}

void WarningLimiter::warnCountedAs(Message m, std::string text) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    Count& count = counts_[text];
    if (count.second != now) {
        summarise(text, count);
        count.second = now;
        count.printed = 0;
    }
    if (count.printed < kPerSecond) {
        ++count.printed;
        sink_(m);
        return;
    }
    ++count.left_out;
    armTimer();
}

bool WarningLimiter::flush() {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    bool waiting = false;
    for (auto it = counts_.begin(); it != counts_.end();) {
        if (it->second.second != now) {
            summarise(it->first, it->second);
            // An entry of a past second holds nothing more; dropping it keeps the map as small as
            // the set of texts of the current second.
            it = counts_.erase(it);
            continue;
        }
        waiting = waiting || it->second.left_out > 0;
        ++it;
    }
    return waiting;
}

void WarningLimiter::armTimer() {
    if (timer_armed_) return;
    timer_armed_ = true;
    // The timer belongs to the executor's thread; the limiter lives as long as the process.
    asio::post(timer_.get_executor(), [this] {
        timer_.expires_after(
            std::chrono::milliseconds(1000) -
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()) %
                1000 +
            std::chrono::milliseconds(1));
        timer_.async_wait([this](const asio::error_code& ec) {
            {
                std::lock_guard lock(mutex_);
                timer_armed_ = false;
            }
            if (!ec && flush()) {
                std::lock_guard lock(mutex_);
                armTimer();
            }
        });
    });
}

}  // namespace vextrolan

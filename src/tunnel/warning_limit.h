// A tunnel's warnings, bounded: at most kPerSecond warnings of one text in each second. Past that they
// are counted, and when the next second begins one line says how many were left out. A flood of
// failures (descriptors exhausted, a backend down) thus costs a few lines a second, not one per try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/status.h"
#include "net/stream.h"

namespace vextrolan {

class WarningLimiter {
public:
    static constexpr int kPerSecond = 10;
    // Whole seconds of a clock that never goes back.
    using Clock = std::function<std::int64_t()>;
    // Receives each warning to print.
    using Sink = std::function<void(const Message&)>;

    // The executor runs the timer that prints the summaries when no further warning comes.
    WarningLimiter(std::string tunnel_name, Executor executor, Clock clock = steadySeconds, Sink sink = printWarning);

    // Prints the warning, or counts it when its text has had its share of this second. Any thread.
    void warn(Message m);
    // The same, counted (and summarised) under `text` instead of its own: for warnings whose text
    // names a peer, so that a flood from many peers is still bounded.
    void warnCountedAs(Message m, std::string text);

    // Prints the summaries of seconds that have ended; true while counts of the current second wait.
    bool flush();

    static std::int64_t steadySeconds();
    static void printWarning(const Message& m) { vextrolan::warn(m); }

private:
    struct Count {
        std::int64_t second = 0;
        int printed = 0;
        std::int64_t left_out = 0;
    };

    // With mutex_ held: the summary of an ended second, if it left anything out.
    void summarise(const std::string& text, Count& count);
    void armTimer();

    const std::string tunnel_name_;
    const Clock clock_;
    const Sink sink_;
    std::mutex mutex_;
    std::map<std::string, Count> counts_;  // by the warning's first line
    bool timer_armed_ = false;
    Timer timer_;
};

}  // namespace vextrolan

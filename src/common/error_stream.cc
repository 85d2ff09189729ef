#include "common/error_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "common/line_queue.h"
#include "common/process_exit.h"
#include "common/status.h"

namespace vextrolan {

namespace {

// Set once by startErrWriter before any other thread that writes exists; never destroyed, since the
// process ends with _exit while the writer may still be blocked in a write.
std::atomic<LineQueue*> errQueue{nullptr};

// The writer's own write: a reader that is slow only makes this thread wait, and a descriptor that
// another process made non-blocking is waited on rather than given up.
void writeWaiting(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;
        pollfd p{2, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
    }
}

// A write that gives up once standard error has not taken a byte for `limit`: for an abort while the
// writer may be stuck on a reader that stopped, so that the process still ends.
void writeBounded(std::string_view text, std::chrono::milliseconds limit) {
    while (!text.empty()) {
        pollfd p{2, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

constexpr std::chrono::milliseconds kStuckWrite{1000};

void runWriter(LineQueue& queue) {
    pthread_setname_np(pthread_self(), "vextrolan-log");
    LineQueue::Batch batch;
    for (;;) {
        queue.take(batch);
        writeWaiting(batch.text);
        if (batch.dropped > 0) {
            // Written by the writer itself after the lines that were queued before the loss, so it
            // cannot be lost in turn.
            const FormatArg count = static_cast<std::int64_t>(batch.dropped);
            const std::string line = composeStatus(Level::kWarning, monoOutput, "%d log lines were dropped.",
                                                   std::span<const FormatArg>(&count, 1));
            writeWaiting(withPriority(Priority::kWarning, line, errIsJournal()));
        }
        queue.written();
    }
}

}  // namespace

bool namesStream(std::string_view journal_stream, std::uint64_t dev, std::uint64_t ino) {
    const std::size_t colon = journal_stream.find(':');
    if (colon == std::string_view::npos) return false;
    auto number = [](std::string_view digits, std::uint64_t& out) {
        const char* end = digits.data() + digits.size();
        auto [at, ec] = std::from_chars(digits.data(), end, out);
        return !digits.empty() && ec == std::errc() && at == end;
    };
    std::uint64_t d = 0, i = 0;
    return number(journal_stream.substr(0, colon), d) && number(journal_stream.substr(colon + 1), i) && d == dev &&
           i == ino;
}

bool errIsJournal() {
    static const bool journal = [] {
        const char* named = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!named || ::fstat(2, &st) != 0) return false;
        return namesStream(named, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    }();
    return journal;
}

std::string withPriority(Priority priority, std::string_view text, bool journal) {
    if (!journal) return std::string(text);
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string out;
    out.reserve(text.size() + 2 * prefix.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text.substr(start, stop - start));
        start = stop;
    }
    return out;
}

void writeErrNow(Priority priority, std::string_view text) {
    const std::string out = withPriority(priority, text, errIsJournal());
    if (errQueue.load(std::memory_order_acquire)) {
        writeBounded(out, kStuckWrite);
    } else {
        writeErr(out);
    }
}

void writeErrLine(Priority priority, std::string_view text, bool keep) {
    LineQueue* queue = errQueue.load(std::memory_order_acquire);
    if (!queue) {
        writeErr(withPriority(priority, text, errIsJournal()));
        return;
    }
    if (errIsJournal()) {
        (void)queue->push(withPriority(priority, text, true), keep);
    } else {
        (void)queue->push(text, keep);
    }
}

void startErrWriter() {
    if (errQueue.load()) return;
    (void)errIsJournal();  // decided before any other thread asks
    auto* queue = new LineQueue();
    std::thread(runWriter, std::ref(*queue)).detach();
    errQueue.store(queue, std::memory_order_release);
}

bool flushErrWriter(std::chrono::milliseconds limit) {
    LineQueue* queue = errQueue.load(std::memory_order_acquire);
    return !queue || queue->drained(limit);
}

std::uint64_t droppedErrLines() {
    LineQueue* queue = errQueue.load(std::memory_order_acquire);
    return queue ? queue->droppedTotal() : 0;
}

}  // namespace vextrolan

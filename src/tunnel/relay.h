// The relay between an accepted client stream and its backend stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/counters.h"
#include "net/stream.h"

namespace vextrolan {

// A buffered copier reads at most this much at a time. TLS bulk transfers pay per system call and
// per TCP segment, so a full turn moves eight full records: toward TLS one read and two sends of
// coalesced records, from TLS a read per record and one write.
inline constexpr std::size_t kCopyBufferSize = 128 * 1024;
// A turn that may be all there is (a request, an answer), or that a nearly full destination takes,
// reads at most one full record's worth into a buffer of this size. Only turns after one that
// filled its buffer grow, up to kCopyBufferSize, and never beyond what the destination's send
// buffer has room for: a relay whose reader has stopped holds its bytes in the socket buffers, not
// in ours.
inline constexpr std::size_t kSmallCopyBufferSize = 16 * 1024;
// Unsent bytes a relayed socket queues (TCP_NOTSENT_LOWAT): a writer to a reader that has stopped
// is held back once this much waits behind the peer's window, instead of filling a send buffer the
// kernel grows to megabytes. Enough that a fast reader never waits for the next write, and that a
// socket woken as writable (below half of it) has room for a whole turn of the buffered copier: at
// 128 KiB a TLS relay made half as many system calls and wake-ups again per byte and spent a fifth
// more CPU per byte.
inline constexpr std::size_t kNotSentLowat = 256 * 1024;

// Relays both directions; returns once the first direction has ended and both streams are closed,
// the backend (conn_to) first. The other copier ends by itself on its closed stream; the streams
// live until it has. With an idle time-out, a relay in which nothing has moved either way for that
// long ends the same way; 0 is none. The bytes each side sends are counted for the tunnel's metrics.
// What one relay came to, for the connection log: the bytes each side sent and which ended it.
struct RelayTally {
    std::uint64_t to_backend = 0;
    std::uint64_t to_client = 0;
    enum class End { kNone, kClient, kBackend, kIdle, kDrain } end = End::kNone;
};

// The relays of one listener, across the reloads that change its settings. Once `ended` is set (a
// reload removed the tunnel and its drain time-out has passed), endRelaysOf ends those that run and
// a relay that starts later ends at once.
struct RelayGroup {
    std::atomic<bool> ended{false};
};

// tally, when given, is filled in as the relay goes; it must outlive the relay. group, when given,
// must outlive it too.
Task<> pipeAndClose(StreamPtr conn_in, StreamPtr conn_to, std::chrono::seconds idle_timeout = {},
                    TunnelMetrics metrics = {}, RelayTally* tally = nullptr, const RelayGroup* group = nullptr);

// Ends the relays of the group that run on the calling event loop's thread, as if a direction had
// ended; every loop runs it once the group has ended.
void endRelaysOf(const RelayGroup& group);

// Buffers of kSmallCopyBufferSize and of kCopyBufferSize, taken only for one read and its write,
// so an idle connection holds none. One pool per size and context thread; a released buffer goes
// back to the pool of the thread that releases it.
class BufferPool {
public:
    struct Release {
        bool small = false;
        void operator()(char* p) const;
    };
    using Buffer = std::unique_ptr<char, Release>;

    // A buffer of at least the size: a small one when that does.
    static Buffer take(std::size_t size = kCopyBufferSize);
    // Free buffers of kCopyBufferSize kept for reuse on this thread.
    static std::size_t idleCount();
};

// Pipes for splice(2), held only while data moves through them. Only empty pipes are kept.
class PipePool {
public:
    struct Pipe {
        int read_fd = -1;
        int write_fd = -1;
        std::size_t capacity = 0;
    };
    // A pipe from this thread's pool, or a new one; no value when none can be made (out of
    // descriptors), and the caller copies through a buffer instead.
    static std::optional<Pipe> take();
    // An empty pipe goes back to the pool (or is closed when the pool is full); a pipe that still
    // holds bytes is closed.
    static void give(Pipe p, bool empty);
    static std::size_t idleCount();
};

}  // namespace vextrolan

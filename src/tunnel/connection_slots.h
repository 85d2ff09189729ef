// A tunnel's max-connections: the connections it holds (in the handshake or relaying), counted
// across the threads they live on. While all slots are taken the accept loop does not accept, so
// new clients wait in the kernel's backlog; the connection that ends wakes it.
#pragma once

#include <utility>

#include <atomic>
#include <cstdint>

#include "net/stream.h"

namespace vextrolan {

class ConnectionSlots {
public:
    // `accept_loop` is the executor of the tunnel's accept loop, which alone takes slots.
    ConnectionSlots(std::int64_t limit, const Executor& accept_loop) : limit_(limit), wake_(accept_loop) {}
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // From the accept loop before each accept: returns once a slot is free. Waits without polling.
    Task<> waitForSlot();
    // From the accept loop, for each accepted connection.
    void take() { held_.fetch_add(1, std::memory_order_relaxed); }
    // From any thread, when a connection ends.
    void release();

    std::int64_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::int64_t limit_;
    std::atomic<std::int64_t> held_{0};
    // Waited on by the accept loop while every slot is taken; cancelled (on the loop's own thread)
    // by the connection that frees one.
    Timer wake_;
};

// Gives a connection's slot back when the handler's frame ends, on every path out of it.
class SlotRelease {
public:
    explicit SlotRelease(ConnectionSlots* slots) : slots_(slots) {}
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    // Handed on with the connection, from its admission to its relay.
    SlotRelease(SlotRelease&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    ~SlotRelease() {
        if (slots_) slots_->release();
    }

private:
    ConnectionSlots* slots_;
};

// Counts a connection as open from its acceptance to the end of its handler or relay, into the
// daemon's count of open connections (what a stop waits for); null counts nothing.
class OpenCount {
public:
    explicit OpenCount(std::atomic<std::int64_t>* count) : count_(count) {
        if (count_) count_->fetch_add(1, std::memory_order_relaxed);
    }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    OpenCount(OpenCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    ~OpenCount() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::atomic<std::int64_t>* count_;
};

}  // namespace vextrolan

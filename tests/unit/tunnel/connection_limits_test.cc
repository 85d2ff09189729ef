/*
 * Checks two limits on connections: the watch that expires them once a second, and the slots that
 * hold back the accept loop when full. Each test runs its own io_context for a bounded time or
 * until it has no work, then looks at counters and flags. The watch tests use Probe objects whose
 * due time is fixed at construction.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tunnel/connection_slots.h"
#include "tunnel/connection_watch.h"

namespace vextrolan {
namespace {

using namespace std::chrono_literals;

// A connection that is due from a given second on, and counts its expiries.
class Probe final : public WatchedConnection {
public:
    explicit Probe(std::int64_t due_at) : due_at_(due_at) {}
    bool due(std::int64_t now) const override { return now >= due_at_; }
    void expire() override { ++expired; }
    int expired = 0;

private:
    std::int64_t due_at_;
};

TEST(ConnectionWatch, ADueConnectionExpiresOnceAndLeavesTheList) {
    asio::io_context io;
    ConnectionWatch& watch = ConnectionWatch::of(io.get_executor());
    // Time 0 has passed at the first tick, while INT64_MAX is not reached, so one probe expires
    // and the other stays listed.
    Probe due_now(0), never(INT64_MAX);
    due_now.watchOn(io.get_executor());
    never.watchOn(io.get_executor());
    EXPECT_EQ(watch.size(), 2u);
    // The first tick comes at the start of the next second.
    io.run_for(1500ms);
    EXPECT_EQ(due_now.expired, 1);
    EXPECT_FALSE(due_now.watched());
    EXPECT_EQ(never.expired, 0);
    EXPECT_TRUE(never.watched());
    EXPECT_EQ(watch.size(), 1u);
    never.stopWatching();
    EXPECT_EQ(watch.size(), 0u);
    // With nothing watched the timer stops, so the loop runs out of work.
    io.restart();
    // The 1500 ms exceed the one-second tick. A loop that stops within them has no timer pending.
    io.run_for(1500ms);
    EXPECT_TRUE(io.stopped());
}

TEST(ConnectionWatch, ClockIsTheSteadySecondWhenWatchingStarts) {
    asio::io_context io;
    Probe p(INT64_MAX);
    ConnectionWatch& watch = p.watchOn(io.get_executor());
    // Read after watching began, so the steady second may have moved on by one but normally no
    // more.
    const auto steady =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_LE(steady - watch.now(), 1);
    EXPECT_EQ(*watch.clock(), watch.now());
}

TEST(ConnectionWatch, AConnectionDestroyedFirstIsNeverAsked) {
    asio::io_context io;
    ConnectionWatch& watch = ConnectionWatch::of(io.get_executor());
    {
        // It is due at once, so it would be expired at the first tick if its destructor did not
        // unlink it.
        Probe gone(0);
        gone.watchOn(io.get_executor());
    }
    EXPECT_EQ(watch.size(), 0u);
    io.run_for(1200ms);  // a tick over an empty list
}

TEST(ConnectionWatch, TheLoopGoingFirstLeavesConnectionsUnlinked) {
    // Declared outside the inner block so that it outlives the io_context and can show it was
    // unlinked.
    Probe survivor(INT64_MAX);
    {
        asio::io_context io;
        survivor.watchOn(io.get_executor());
    }
    EXPECT_FALSE(survivor.watched());
}

TEST(ConnectionSlots, TheAcceptLoopWaitsUntilAnotherThreadReleasesASlot) {
    asio::io_context io;
    ConnectionSlots slots(2, io.get_executor());
    // Both slots are taken here, so the coroutine below has to wait.
    slots.take();
    slots.take();
    bool got_slot = false;
    asio::co_spawn(
        io,
        [&]() -> Task<> {
            co_await slots.waitForSlot();
            got_slot = true;
        },
        asio::detached);
    io.run_for(200ms);
    EXPECT_FALSE(got_slot);
    std::thread other([&] { slots.release(); });
    // Joining first makes sure the release has happened before the loop runs again; the waiting
    // coroutine still resumes on the loop's thread.
    other.join();
    io.restart();
    io.run_for(500ms);
    EXPECT_TRUE(got_slot);
    // Two taken less one released leaves 1: waitForSlot waits for room but does not take the slot
    // itself.
    EXPECT_EQ(slots.held(), 1);
}

TEST(ConnectionSlots, AFreeSlotIsTakenWithoutWaiting) {
    asio::io_context io;
    ConnectionSlots slots(1, io.get_executor());
    bool got_slot = false;
    asio::co_spawn(
        io,
        [&]() -> Task<> {
            co_await slots.waitForSlot();
            got_slot = true;
        },
        asio::detached);
    io.run();  // returns: nothing is left waiting
    EXPECT_TRUE(got_slot);
}

}  // namespace
}  // namespace vextrolan

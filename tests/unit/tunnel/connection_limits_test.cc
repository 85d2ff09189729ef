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

// A clock the tests move by hand, so the watch's ticks come without waiting.
struct HandClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<HandClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return current; }
    static inline time_point current{std::chrono::seconds(100)};
};

}  // namespace
}  // namespace vextrolan

// The loop never sleeps for the hand clock: its timers are checked against it whenever the loop polls.
template <>
struct asio::wait_traits<vextrolan::HandClock> {
    static vextrolan::HandClock::duration to_wait_duration(const vextrolan::HandClock::duration&) { return {}; }
    static vextrolan::HandClock::duration to_wait_duration(const vextrolan::HandClock::time_point&) { return {}; }
};

namespace vextrolan {
namespace {

using HandWatch = BasicConnectionWatch<HandClock>;

// A connection that is due from a given second on, and counts its expiries.
class Probe final : public BasicWatchedConnection<HandClock> {
public:
    explicit Probe(std::int64_t due_at) : due_at_(due_at) {}
    bool due(std::int64_t now) const override { return now >= due_at_; }
    void expire() override { ++expired; }
    int expired = 0;

private:
    std::int64_t due_at_;
};

// Moves the hand clock on and runs what became ready.
void passTime(asio::io_context& io, std::chrono::milliseconds d) {
    HandClock::current += d;
    io.restart();
    io.poll();
}

void setHandClock(std::chrono::milliseconds t) { HandClock::current = HandClock::time_point(t); }

TEST(ConnectionWatch, DueConnectionsExpireOnceAtTheirWholeSecondAndLeaveTheList) {
    asio::io_context io;
    HandWatch& watch = HandWatch::of(io.get_executor());
    setHandClock(100'500ms);
    Probe due_at_101(101), due_at_102(102), never(INT64_MAX);
    due_at_101.watchOn(io.get_executor());
    due_at_102.watchOn(io.get_executor());
    never.watchOn(io.get_executor());
    EXPECT_EQ(watch.now(), 100);
    EXPECT_EQ(watch.size(), 3u);
    // Nothing is asked before the clock reaches the next whole second.
    passTime(io, 400ms);
    EXPECT_EQ(watch.now(), 100);
    EXPECT_EQ(due_at_101.expired, 0);
    passTime(io, 100ms);
    EXPECT_EQ(watch.now(), 101);
    EXPECT_EQ(due_at_101.expired, 1);
    EXPECT_FALSE(due_at_101.watched());
    EXPECT_EQ(due_at_102.expired, 0);
    EXPECT_EQ(watch.size(), 2u);
    passTime(io, 1000ms);
    EXPECT_EQ(watch.now(), 102);
    EXPECT_EQ(due_at_101.expired, 1);
    EXPECT_EQ(due_at_102.expired, 1);
    EXPECT_EQ(never.expired, 0);
    EXPECT_TRUE(never.watched());
    EXPECT_EQ(watch.size(), 1u);
    never.stopWatching();
    EXPECT_EQ(watch.size(), 0u);
    // With nothing watched the timer runs out its second and stops, so the loop runs out of work.
    passTime(io, 1000ms);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(never.expired, 0);
}

TEST(ConnectionWatch, TheClockStandsStillWhileNothingIsWatchedAndIsReadAfreshAfter) {
    asio::io_context io;
    HandWatch& watch = HandWatch::of(io.get_executor());
    setHandClock(200'000ms);
    {
        Probe first(INT64_MAX);
        first.watchOn(io.get_executor());
        EXPECT_EQ(watch.now(), 200);
    }
    passTime(io, 1000ms);  // the last tick
    EXPECT_TRUE(io.stopped());
    passTime(io, 30'000ms);
    EXPECT_EQ(watch.now(), 201);
    Probe next(232);
    next.watchOn(io.get_executor());
    EXPECT_EQ(watch.now(), 231);
    passTime(io, 1000ms);
    EXPECT_EQ(*watch.clock(), 232);
    EXPECT_EQ(next.expired, 1);
}

TEST(ConnectionWatch, AConnectionDestroyedFirstIsNeverAsked) {
    asio::io_context io;
    HandWatch& watch = HandWatch::of(io.get_executor());
    setHandClock(300'000ms);
    {
        Probe gone(0);
        gone.watchOn(io.get_executor());
    }
    EXPECT_EQ(watch.size(), 0u);
    // The tick over the empty list asks no one (asking the destroyed probe would be a use after free,
    // which the sanitizer build reports) and ends the ticking.
    passTime(io, 1000ms);
    EXPECT_EQ(watch.now(), 301);
    EXPECT_TRUE(io.stopped());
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

// The daemon's watch, on the steady clock.
class SteadyProbe final : public WatchedConnection {
public:
    bool due(std::int64_t) const override { return false; }
    void expire() override {}
};

TEST(ConnectionWatch, ClockIsTheSteadySecondWhenWatchingStarts) {
    asio::io_context io;
    SteadyProbe p;
    ConnectionWatch& watch = p.watchOn(io.get_executor());
    const auto steady =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_LE(steady - watch.now(), 1);
    EXPECT_EQ(*watch.clock(), watch.now());
}

TEST(ConnectionSlots, TheAcceptLoopWaitsUntilAnotherThreadReleasesASlot) {
    asio::io_context io;
    ConnectionSlots slots(2, io.get_executor());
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
    io.poll();
    EXPECT_FALSE(got_slot);
    EXPECT_FALSE(io.stopped());
    std::thread other([&] { slots.release(); });
    other.join();
    io.restart();
    // Returns as soon as the wait has ended; the bound only stops a wait that never does.
    io.run_for(10s);
    EXPECT_TRUE(got_slot);
    EXPECT_TRUE(io.stopped());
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

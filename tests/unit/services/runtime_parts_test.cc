#include <cerrno>

#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include "common/status.h"

#include "services/runtime.h"
#include "tunnel/connection.h"
#include "tunnel/relay.h"

namespace vextrolan {
namespace {

using std::chrono::milliseconds;

TEST(DialTimeout, ZeroIsNoneNegativeHasExpiredPositiveIsSeconds) {
    EXPECT_EQ(dialTimeout(0).kind, DialTimeout::kNone);
    EXPECT_EQ(dialTimeout(-1).kind, DialTimeout::kExpired);
    EXPECT_EQ(dialTimeout(-100000).kind, DialTimeout::kExpired);
    DialTimeout five = dialTimeout(5);
    EXPECT_EQ(five.kind, DialTimeout::kAfter);
    EXPECT_EQ(five.after, std::chrono::seconds(5));
    // Huge values stay representable as a timer expiry.
    DialTimeout huge = dialTimeout(INT64_MAX);
    EXPECT_EQ(huge.kind, DialTimeout::kAfter);
    EXPECT_LT(huge.after, std::chrono::hours(24 * 366 * 100));
    EXPECT_GT(huge.after, std::chrono::hours(24 * 365));
}

class AcceptBackoffShortage : public ::testing::TestWithParam<int> {};

TEST_P(AcceptBackoffShortage, DoublesToOneSecondAndResetsOnSuccess) {
    AcceptBackoff b;
    std::vector<long> waits;
    for (int i = 0; i < 12; ++i) waits.push_back(b.failed(GetParam()).count());
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
    b.succeeded();
    EXPECT_EQ(b.failed(GetParam()), milliseconds(5));
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptBackoffShortage, ::testing::Values(EMFILE, ENFILE, ENOBUFS, ENOMEM));

TEST(AcceptBackoff, OtherErrorsAreRetriedAtOnceAndLeaveTheDelayAlone) {
    AcceptBackoff b;
    EXPECT_EQ(b.failed(EMFILE), milliseconds(5));
    EXPECT_EQ(b.failed(ECONNABORTED), milliseconds(0));
    EXPECT_EQ(b.failed(EPERM), milliseconds(0));
    EXPECT_EQ(b.failed(EMFILE), milliseconds(10));
}

TEST(BufferPool, ReleasedBuffersAreReusedOnTheSameThread) {
    const std::size_t before = BufferPool::idleCount();
    char* first;
    {
        BufferPool::Buffer a = BufferPool::take();
        first = a.get();
        a.get()[kCopyBufferSize - 1] = 1;  // the whole size is usable
    }
    EXPECT_EQ(BufferPool::idleCount(), std::max<std::size_t>(before, 1));
    BufferPool::Buffer again = BufferPool::take();
    EXPECT_EQ(again.get(), first);
}

TEST(PipePool, OnlyEmptyPipesAreKept) {
    std::optional<PipePool::Pipe> p = PipePool::take();
    ASSERT_TRUE(p);
    EXPECT_GE(p->capacity, 65536u);
    const std::size_t before = PipePool::idleCount();
    PipePool::give(*p, true);
    EXPECT_EQ(PipePool::idleCount(), before + 1);
    std::optional<PipePool::Pipe> q = PipePool::take();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->read_fd, p->read_fd);
    PipePool::give(*q, false);  // still holding bytes: closed, not kept
    EXPECT_EQ(PipePool::idleCount(), before);
}

Task<> throwingTask() {
    co_await asio::this_coro::executor;
    throw std::runtime_error("boom");
}

TEST(SpawnedTaskDeathTest, AnExceptionEndsTheProcessWithItsText) {
    EXPECT_EXIT(
        {
            monoOutput = true;
            asio::io_context io;
            asio::co_spawn(io, throwingTask(), abortIfThrown("a test task"));
            io.run();
        },
        ::testing::ExitedWithCode(kLaunch), "ABORTED: Unexpected failure in a test task: boom\\.");
}

}  // namespace
}  // namespace vextrolan

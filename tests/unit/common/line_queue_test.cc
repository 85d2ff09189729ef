/*
 * Checks the queue between threads that push log lines and one writer, and the two helpers that
 * prepare text for standard error. A writer calls take to get the queued text as one batch, writes
 * it, then calls written; until that call the batch still counts as unfinished for drained. The
 * byte bound covers queued text only, and each batch carries the number of lines lost since the
 * one before. The later tests cover the journal's priority prefixes and the match of a stream's
 * device and inode.
 */
#include "common/line_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/error_stream.h"

namespace vextrolan {
namespace {

using namespace std::chrono_literals;

TEST(LineQueue, KeepsOrderDropsPastTheBoundAndTellsEachLossOnce) {
    LineQueue queue(10);
    EXPECT_TRUE(queue.push("a1\n"));
    EXPECT_TRUE(queue.push("b22\n"));
    EXPECT_FALSE(queue.push("c333\n"));  // 7 + 5 > 10
    EXPECT_TRUE(queue.push("d\n"));      // a shorter line still fits
    EXPECT_FALSE(queue.push("e\n"));
    // The queue holds 3 + 4 + 2 = 9 bytes here, so these 10 would pass the bound; the true
    // argument lets the line in all the same.
    EXPECT_TRUE(queue.push("kept line\n", true));
    EXPECT_EQ(queue.droppedTotal(), 2u);

    LineQueue::Batch batch;
    ASSERT_TRUE(queue.take(batch, false));
    EXPECT_EQ(batch.text, "a1\nb22\nd\nkept line\n");
    EXPECT_EQ(batch.dropped, 2u);
    queue.written();

    // The taken text no longer counts against the bound, and the loss is not told again.
    EXPECT_TRUE(queue.push("0123456789"));
    // The ten bytes before this filled the bound exactly, which is allowed; one more byte is
    // refused.
    EXPECT_FALSE(queue.push("x"));
    ASSERT_TRUE(queue.take(batch, false));
    EXPECT_EQ(batch.text, "0123456789");
    EXPECT_EQ(batch.dropped, 1u);
    queue.written();
    // With false, take returns at once and reports an empty queue by its result.
    EXPECT_FALSE(queue.take(batch, false));
    EXPECT_EQ(queue.droppedTotal(), 3u);
}

TEST(LineQueue, DrainedWaitsForTheBatchBeingWrittenAndIsBounded) {
    LineQueue queue(100);
    EXPECT_TRUE(queue.drained(0ms));
    queue.push("line\n");
    EXPECT_FALSE(queue.drained(20ms));  // queued, nobody writes
    LineQueue::Batch batch;
    ASSERT_TRUE(queue.take(batch, false));
    EXPECT_FALSE(queue.drained(20ms));  // taken, not yet written
    std::thread writer([&] {
        // The sleep lets the main thread enter drained first. Were "later" pushed before that, the
        // wait would cover it too and run out after five seconds.
        std::this_thread::sleep_for(200ms);
        queue.push("later\n");  // after the wait began: not waited for
        queue.written();
    });
    EXPECT_TRUE(queue.drained(5000ms));
    writer.join();
    EXPECT_FALSE(queue.drained(20ms));
    ASSERT_TRUE(queue.take(batch, false));
    EXPECT_EQ(batch.text, "later\n");
}

TEST(LineQueue, AWaitingWriterWakesForTheFirstLineAndGetsEveryLineInOrder) {
    LineQueue queue(1 << 20);
    std::string expected;
    // Each line has five digits and a break, so the total is 6000 bytes, far below the bound. A
    // refused push would leave the writer looping, as seen could never reach the expected size.
    for (int i = 0; i < 1000; ++i) expected += std::to_string(10000 + i) + "\n";
    std::string seen;
    std::thread writer([&] {
        LineQueue::Batch batch;
        while (seen.size() < expected.size()) {
            queue.take(batch);
            seen += batch.text;
            queue.written();
        }
    });
    for (int i = 0; i < 1000; ++i) queue.push(std::to_string(10000 + i) + "\n");
    // Only the writer touches seen until this join, so it needs no lock.
    writer.join();
    EXPECT_EQ(seen, expected);
}

struct PrefixCase {
    const char* name;
    Priority priority;
    const char* text;
    const char* journal;  // the text when standard error is the journal
};

class JournalPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(JournalPrefix, EveryLineStartsWithThePriorityOnlyInTheJournal) {
    EXPECT_EQ(withPriority(GetParam().priority, GetParam().text, true), GetParam().journal);
    EXPECT_EQ(withPriority(GetParam().priority, GetParam().text, false), GetParam().text);
}

// The prefix goes before each line, also before a last one without a break; a final break starts
// no new line, and empty text stays empty.
INSTANTIATE_TEST_SUITE_P(
    ErrorStream, JournalPrefix,
    testing::Values(PrefixCase{"Info", Priority::kInfo, "SUCCESS: Start successfully.\n",
                               "<6>SUCCESS: Start successfully.\n"},
                    PrefixCase{"WarningWithItsErrorLine", Priority::kWarning, "WARNING: a.\n         Error: b.\n",
                               "<4>WARNING: a.\n<4>         Error: b.\n"},
                    PrefixCase{"ErrorWithoutFinalBreak", Priority::kError, "bad\nOptions:", "<3>bad\n<3>Options:"},
                    PrefixCase{"Empty", Priority::kError, "", ""}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

TEST(ErrorStream, JournalStreamMustNameTheDeviceAndInodeExactly) {
    EXPECT_TRUE(namesStream("64769:1234567", 64769, 1234567));
    // Near misses: a number off by one, a missing half, a stray character, a sign or a space.
    for (const char* other : {"64769:1234568", "64768:1234567", "64769", "64769:", ":1234567", "64769:1234567x",
                              "x64769:1234567", "-1:1234567", "", "64769 :1234567"}) {
        EXPECT_FALSE(namesStream(other, 64769, 1234567)) << other;
    }
}

}  // namespace
}  // namespace vextrolan

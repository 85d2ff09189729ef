#include "config/passphrase_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace vextrolan {
namespace {

// Standard input replaced for one test, the prompt's writer a pipe whose text the test reads.
class Prompt : public ::testing::Test {
protected:
    void SetUp() override {
        saved_stdin_ = ::dup(0);
        ASSERT_GE(saved_stdin_, 0);
        ASSERT_EQ(::pipe(writer_), 0);
    }
    void TearDown() override {
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
        ::close(writer_[0]);
        if (writer_[1] >= 0) ::close(writer_[1]);
    }

    // Standard input becomes the read end of a pipe holding the text; returns the write end.
    int pipeIn(const std::string& text, bool close_after = true) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::dup2(p[0], 0);
        ::close(p[0]);
        if (close_after) {
            ::close(p[1]);
            return -1;
        }
        return p[1];
    }

    std::string written() {
        ::close(writer_[1]);
        writer_[1] = -1;
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(writer_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    int writer() const { return writer_[1]; }

private:
    int saved_stdin_ = -1;
    int writer_[2] = {-1, -1};
};

TEST_F(Prompt, EachCallReadsOnlyItsOwnLineFromAPipe) {
    pipeIn("first one\n  second\t\r\nthird");
    Result<std::string> a = GetPassword("Enter a pass phrase: ", writer());
    Result<std::string> b = GetPassword("Enter b pass phrase: ", writer());
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(*a, "first one");
    EXPECT_EQ(*b, "second");
    // The last line has no "\n": end of input is an error even with text read.
    EXPECT_FALSE(GetPassword("", writer()));
    EXPECT_EQ(written(), "Enter a pass phrase: \nEnter b pass phrase: \n\n");
}

TEST_F(Prompt, BlankLineIsAnEmptyAnswer) {
    pipeIn("   \r\n");
    Result<std::string> a = GetPassword("", writer());
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "");
    EXPECT_EQ(written(), "\n");
}

TEST_F(Prompt, EmptyInputIsAnErrorAndStillEndsTheLine) {
    pipeIn("");
    EXPECT_FALSE(GetPassword("P: ", writer()));
    EXPECT_EQ(written(), "P: \n");
}

TEST_F(Prompt, ClosedStandardInputIsAReadError) {
    ::close(0);
    Result<std::string> a = GetPassword("P: ", writer());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().sys_errno, EBADF);
    EXPECT_EQ(written(), "P: \n");
}

TEST_F(Prompt, NullDeviceCountsAsATerminalAndEndsInEndOfInput) {
    int devnull = ::open("/dev/null", O_RDWR);
    ASSERT_GE(devnull, 0);
    ::dup2(devnull, 0);
    // stty complains on standard error about a device that is no terminal; keep that out of the log.
    int saved_err = ::dup(2);
    ::dup2(devnull, 2);
    ::close(devnull);
    Result<std::string> a = GetPassword("P: ", writer());
    ::dup2(saved_err, 2);
    ::close(saved_err);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, "EOF");
    EXPECT_EQ(written(), "P: \n");
}

TEST_F(Prompt, NonBlockingPipeWaitsForTheLine) {
    int feed = pipeIn("par", false);
    ASSERT_EQ(::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK), 0);
    std::thread later([feed] {
        ::usleep(100000);
        EXPECT_EQ(::write(feed, "tial\n", 5), 5);
        ::close(feed);
    });
    Result<std::string> a = GetPassword("", writer());
    later.join();
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(*a, "partial");
}

}  // namespace
}  // namespace vextrolan

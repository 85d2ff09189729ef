/*
 * Tests the limit on repeated warnings with a clock moved by hand and printed lines kept in a
 * vector, so no real time passes. Warnings go in through warn or warnCountedAs; the first ten of a
 * text in a second are printed and the rest counted. The count comes out as one summary line,
 * either from flush or from a warning in a later second.
 */
#include "tunnel/warning_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace vextrolan {
namespace {

// The limiter's two callbacks hold this, so a Bench must stay where it was made. The clock value
// and the lines are declared before the limiter and therefore outlive it.
struct Bench {
    asio::io_context io;
    std::int64_t now = 100;
    std::vector<std::string> lines;
    WarningLimiter limiter{"<a:1 -> b:2>", io.get_executor(), [this] { return now; },
                           [this](const Message& m) { lines.push_back(formatText(m.format, m.args)); }};

    // The name is part of the finished text, so another name makes another text with its own
    // share.
    void dialFailed(int times, const std::string& name = "<a:1 -> b:2>") {
        for (int i = 0; i < times; ++i) {
            limiter.warn(Message{"Failed to dial to backend server: %s.", {name}, Error("connection refused")});
        }
    }
};

const std::string kDial = "Failed to dial to backend server: <a:1 -> b:2>.";

TEST(WarningLimiter, TenASecondThenOneSummaryWhenTheSecondHasEnded) {
    Bench b;
    b.dialFailed(25);
    EXPECT_EQ(b.lines, std::vector<std::string>(10, kDial));
    // True means that a count is still waiting, so flush has to be called again; false means that
    // nothing is left to print.
    EXPECT_TRUE(b.limiter.flush());  // the second is not over: the count waits
    EXPECT_EQ(b.lines.size(), 10u);
    b.now = 101;
    EXPECT_FALSE(b.limiter.flush());
    ASSERT_EQ(b.lines.size(), 11u);
    EXPECT_EQ(b.lines[10], "15 more warnings like \"" + kDial + "\" on tunnel <a:1 -> b:2> were left out.");
    EXPECT_FALSE(b.limiter.flush());  // counted once
    EXPECT_EQ(b.lines.size(), 11u);
}

// Of twelve warnings two are held back. The first one at 102 brings out their summary at index 10,
// then the three new ones follow: 10 + 1 + 3 = 14 lines.
TEST(WarningLimiter, ANewSecondPrintsTheSummaryBeforeItsOwnWarnings) {
    Bench b;
    b.dialFailed(12);
    b.now = 102;
    b.dialFailed(3);
    ASSERT_EQ(b.lines.size(), 14u);
    EXPECT_EQ(b.lines[10], "2 more warnings like \"" + kDial + "\" on tunnel <a:1 -> b:2> were left out.");
    EXPECT_EQ(b.lines[11], kDial);
    EXPECT_FALSE(b.limiter.flush());
}

TEST(WarningLimiter, EachTextHasItsOwnShareAndBelowTheShareNothingChanges) {
    Bench b;
    b.dialFailed(10);
    b.dialFailed(10, "<other>");
    EXPECT_EQ(b.lines.size(), 20u);
    EXPECT_FALSE(b.limiter.flush());
    b.now = 101;
    EXPECT_FALSE(b.limiter.flush());
    EXPECT_EQ(b.lines.size(), 20u);
}

TEST(WarningLimiter, WarningsCountedAsOneTextShareItsBound) {
    Bench b;
    const std::string kind = "Invalid PROXY protocol header on tunnel <a:1 -> b:2>: truncated header.";
    // Twelve ports give twelve different texts, which would all be printed if counted by their own
    // text. Counted as one kind, the last printed is the tenth, port 1009, and the summary quotes
    // the kind instead of a port.
    for (int port = 1000; port < 1012; ++port) {
        b.limiter.warnCountedAs(Message{"Invalid PROXY protocol header from %s on tunnel %s: %s.",
                                        {"10.0.0.1:" + std::to_string(port), "<a:1 -> b:2>", "truncated header"},
                                        std::nullopt},
                                kind);
    }
    ASSERT_EQ(b.lines.size(), 10u);
    EXPECT_EQ(b.lines[9], "Invalid PROXY protocol header from 10.0.0.1:1009 on tunnel <a:1 -> b:2>: truncated header.");
    b.now = 101;
    EXPECT_FALSE(b.limiter.flush());
    ASSERT_EQ(b.lines.size(), 11u);
    EXPECT_EQ(b.lines[10], "2 more warnings like \"" + kind + "\" on tunnel <a:1 -> b:2> were left out.");
}

}  // namespace
}  // namespace vextrolan

/*
 * Feeds request heads to HttpRequestReader and checks its decision, and that the decision stays
 * once made. A table of heads runs through one parameterized test, which gives each head to one
 * reader whole and to another byte by byte. The remaining tests cover the size limit, a head that
 * never ends, and bytes that arrive after the decision. Each reader serves a single request; none
 * is reset or used again for a second one.
 */
#include "metrics/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrolan {
namespace {

using State = HttpRequestReader::State;

// One head and the decision expected for it. The method and path are compared only when state is
// kComplete, so the other cases leave them empty.
struct HeadCase {
    const char* name;
    std::string text;
    State state;
    const char* method;
    const char* path;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

// Every case gives the same decision whether the bytes come at once or one at a time.
TEST_P(RequestHead, DecidesTheSameInAnySplit) {
    const HeadCase& c = GetParam();
    HttpRequestReader whole;
    EXPECT_EQ(whole.feed(c.text), c.state);
    // Fed byte by byte, the reader asks for more until the head's last byte and decides on it.
    HttpRequestReader bytewise;
    State last = State::kNeedMore;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
        last = bytewise.feed(std::string_view(&c.text[i], 1));
        if (i + 1 < c.text.size()) {
            // Holds for malformed heads too: the two blanks in "GET  /metrics" are visible early,
            // yet the reader must decide only at the last byte of the blank line.
            ASSERT_EQ(last, State::kNeedMore) << "decided at byte " << i;
        }
    }
    EXPECT_EQ(last, c.state);
    EXPECT_EQ(bytewise.state(), c.state);
    if (c.state == State::kComplete) {
        EXPECT_EQ(whole.method(), c.method);
        EXPECT_EQ(whole.path(), c.path);
        // The target is compared between the two readers and keeps more than the path does: for
        // "/metrics?a=b" the expected path is "/metrics".
        EXPECT_EQ(bytewise.target(), whole.target());
    }
}

// The lambda turns each case's name into the test's name, so names must be unique and made of
// letters and digits. NulInValue passes its length of 24, because a plain literal would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHead,
    ::testing::Values(
        HeadCase{"Scrape", "GET /metrics HTTP/1.1\r\nHost: a:9100\r\nAccept: text/plain\r\n\r\n", State::kComplete,
                 "GET", "/metrics"},
        HeadCase{"BareLineFeeds", "HEAD /metrics?a=b HTTP/1.0\n\n", State::kComplete, "HEAD", "/metrics"},
        HeadCase{"Fragment", "GET /metrics#x HTTP/1.1\r\n\r\n", State::kComplete, "GET", "/metrics"},
        HeadCase{"EmptyValue", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", State::kComplete, "GET", "/"},
        HeadCase{"ObsTextValue", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\t!\r\n\r\n", State::kComplete, "GET", "/"},
        HeadCase{"Unfinished", "GET /metrics HTTP/1.1\r\nHost: a\r\n", State::kNeedMore, "", ""},
        HeadCase{"BlankFirstLine", "\r\n", State::kMalformed, "", ""},
        HeadCase{"NoVersion", "GET /metrics\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"TwoBlanks", "GET  /metrics HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"TrailingBlank", "GET /metrics HTTP/1.1 \r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"HttpTwo", "GET /metrics HTTP/2.0\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"LowerCaseVersion", "GET /metrics http/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"MethodWithSlash", "G/ET /metrics HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"ControlInTarget", std::string("GET /met\x01rics HTTP/1.1\r\n\r\n"), State::kMalformed, "", ""},
        HeadCase{"StrayCarriageReturn", "GET /metrics HTTP/1.1\r\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"FoldedLine", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"EmptyName", "GET / HTTP/1.1\r\n: b\r\n\r\n", State::kMalformed, "", ""},
        HeadCase{"NulInValue", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), State::kMalformed, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHeadSize, EightKibibytesPassAndOneMoreByteIsTooLarge) {
    const std::string line = "GET / HTTP/1.1\r\n";
    // Request line, one header of the right length, and the blank line: exactly the limit.
    const std::string filler(HttpRequestReader::kMaxHead - line.size() - std::string("X: \r\n\r\n").size(), 'a');
    const std::string fits = line + "X: " + filler + "\r\n\r\n";
    ASSERT_EQ(fits.size(), HttpRequestReader::kMaxHead);
    HttpRequestReader at_limit;
    EXPECT_EQ(at_limit.feed(fits), State::kComplete);

    const std::string over = line + "X: " + filler + "a\r\n\r\n";
    HttpRequestReader too_large;
    EXPECT_EQ(too_large.feed(over.substr(0, 5000)), State::kNeedMore);
    // The first two pieces add up to exactly kMaxHead bytes. The one byte left is the line feed
    // that would finish the head, so the limit must win over completeness.
    EXPECT_EQ(too_large.feed(over.substr(5000, HttpRequestReader::kMaxHead - 5000)), State::kNeedMore);
    // The byte past the limit decides, and the decision stays whatever follows.
    EXPECT_EQ(too_large.feed(over.substr(HttpRequestReader::kMaxHead, 1)), State::kTooLarge);
    EXPECT_EQ(too_large.feed("\r\n\r\n"), State::kTooLarge);
    EXPECT_EQ(too_large.state(), State::kTooLarge);
}

TEST(RequestHeadSize, EndlessHeadIsRefusedWithoutGrowing) {
    HttpRequestReader reader;
    const std::string chunk(1000, 'x');
    State state = reader.feed("GET / HTTP/1.1\r\nX: ");
    // The loop ends at the first decision. Its bound of 100 chunks, 100,000 bytes, makes a reader
    // that never decides fail the test instead of hanging it.
    for (int i = 0; i < 100 && state == State::kNeedMore; ++i) state = reader.feed(chunk);
    EXPECT_EQ(state, State::kTooLarge);
}

TEST(RequestHeadEnd, BytesAfterTheHeadAreIgnoredAndTheDecisionStays) {
    HttpRequestReader reader;
    EXPECT_EQ(reader.feed("GET /metrics HTTP/1.1\r\n\r\nGARBAGE WITHOUT END"), State::kComplete);
    // A second blank line must not start a new request: the target is still that of the first
    // head.
    EXPECT_EQ(reader.feed("\r\n\r\nmore"), State::kComplete);
    EXPECT_EQ(reader.target(), "/metrics");
    HttpRequestReader bad;
    EXPECT_EQ(bad.feed("nonsense\r\n\r\n"), State::kMalformed);
    // A well-formed head cannot rescue a reader that has already refused its input.
    EXPECT_EQ(bad.feed("GET / HTTP/1.1\r\n\r\n"), State::kMalformed);
}

}  // namespace
}  // namespace vextrolan

/*
 * Pins the exact text of a connection's log line and of the time stamp put before it. Each case
 * fills a ConnectionFacts by hand, passes it with a tunnel name and a duration to
 * ConnectionLog::line, and looks at the returned string; stamped is tested apart, with a fixed
 * time point, so no clock is read. Two kinds of check complete each other: tables give the
 * expected escape for chosen values, and a sweep over short byte strings only asks that the line
 * cannot be split. A change to field order, quoting or escaping shows up here as a text
 * difference.
 */
#include "tunnel/connection_log.h"

#include <gtest/gtest.h>

#include "config/json_value.h"

namespace vextrolan {
namespace {

TEST(ConnectionLogLine, PlainTlsAndFailedHandshakeInLogfmt) {
    // With tls and reason unset, their fields are left out altogether and the line ends at end=.
    // The duration has three decimals, so 1.25 becomes 1.250.
    ConnectionFacts plain;
    plain.client = "127.0.0.1:40000";
    plain.to_backend = 12;
    plain.to_client = 3456;
    plain.end = ConnectionEnd::kClient;
    EXPECT_EQ(ConnectionLog::line("<127.0.0.1:80 -> 10.0.0.1:8080>", plain, 1.25),
              "CONN tunnel=\"<127.0.0.1:80 -> 10.0.0.1:8080>\" client=127.0.0.1:40000 duration=1.250 "
              "to_backend=12 to_client=3456 end=client");

    // A copy of the plain facts, so what differs in the expected text comes from the TLS part
    // alone. The version and cipher stay bare because nothing in them needs quotes, while the
    // server name has blanks, quotes and an equals sign and so gets them.
    ConnectionFacts tls = plain;
    tls.tls = TLSFacts{};
    tls.tls->version = "TLSv1.3";
    tls.tls->cipher = "TLS_AES_256_GCM_SHA384";
    tls.tls->server_name = "a \"b\"=c";
    tls.tls->common_name = "Jane \\ Doe\n";
    EXPECT_EQ(ConnectionLog::line("t", tls, 0),
              "CONN tunnel=\"t\" client=127.0.0.1:40000 duration=0.000 to_backend=12 to_client=3456 end=client "
              "tls=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=\"a \\\"b\\\"=c\" client_cert=\"Jane \\\\ Doe\\n\"");

    // TLSFacts that are present but empty still give all four TLS fields, written as "" so that no
    // key stands without a value. That tells a failed handshake from a plain connection, which has
    // no such fields. The brackets and colons of an IPv6 client do not call for quotes.
    ConnectionFacts failed;
    failed.client = "[::1]:5";
    failed.end = ConnectionEnd::kHandshake;
    failed.tls = TLSFacts{};
    failed.reason = "tls: certificate required";
    EXPECT_EQ(ConnectionLog::line("t", failed, 0.5),
              "CONN tunnel=\"t\" client=[::1]:5 duration=0.500 to_backend=0 to_client=0 end=handshake tls=\"\" "
              "cipher=\"\" sni=\"\" client_cert=\"\" reason=\"tls: certificate required\"");
}

struct EscapeCase {
    const char* name;
    // The raw bytes as the peer would send them; a std::string, since one row holds a NUL byte.
    std::string sent;
    std::string logged;  // between the quotes
};

class PeerValueEscape : public testing::TestWithParam<EscapeCase> {};

// The server name and the subject, as a client sent them, in both kinds of field: one quoted when
// it must be, one always quoted.
TEST_P(PeerValueEscape, WrittenAsTheTableSays) {
    ConnectionFacts f;
    f.client = "c";
    f.end = ConnectionEnd::kClient;
    f.tls = TLSFacts{};
    // The same value goes into both fields, so one row checks both. The server name is expected in
    // quotes for every row, also where the bytes are kept as they are: a letter outside ASCII
    // needs no escape but still makes the field quoted.
    f.tls->server_name = GetParam().sent;
    f.tls->common_name = GetParam().sent;
    const std::string logged = "\"" + GetParam().logged + "\"";
    const std::string before =
        "CONN tunnel=\"t\" client=c duration=0.000 to_backend=0 to_client=0 end=client tls=\"\" "
        "cipher=\"\" ";
    EXPECT_EQ(ConnectionLog::line("t", f, 0), before + "sni=" + logged + " client_cert=" + logged);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLog, PeerValueEscape,
    testing::Values(EscapeCase{"Blank", "a b", "a b"}, EscapeCase{"QuoteAndBackslash", "\"\\", "\\\"\\\\"},
                    EscapeCase{"LineFeedAndReturn", "\n\r", "\\n\\r"}, EscapeCase{"Tab", "\t", "\\x09"},
                    EscapeCase{"Nul", std::string(1, '\0'), "\\x00"}, EscapeCase{"Del", "\x7f", "\\x7f"},
                    EscapeCase{"FirstC1", "\xc2\x80", "\\u0080"}, EscapeCase{"NextLine", "\xc2\x85", "\\u0085"},
                    EscapeCase{"LastC1", "\xc2\x9f", "\\u009f"},
                    EscapeCase{"NoBreakSpaceStays", "\xc2\xa0", "\xc2\xa0"},
                    EscapeCase{"LineSeparator", "\xe2\x80\xa8", "\\u2028"},
                    EscapeCase{"ParagraphSeparator", "\xe2\x80\xa9", "\\u2029"},
                    EscapeCase{"NeighbourStays", "\xe2\x80\xa7", "\xe2\x80\xa7"},
                    EscapeCase{"LetterStays", "J\xc3\xa9r\xc3\xb4me", "J\xc3\xa9r\xc3\xb4me"},
                    EscapeCase{"FourByteCharacterStays", "\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
                    EscapeCase{"LoneContinuation", "\x85", "\\x85"}, EscapeCase{"InvalidLead", "\xff", "\\xff"},
                    EscapeCase{"OverlongTwoBytes", "\xc0\xaf", "\\xc0\\xaf"},
                    EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                    EscapeCase{"OverlongFourBytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    EscapeCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                    EscapeCase{"TruncatedAtTheEnd", "a\xe2\x80", "a\\xe2\\x80"},
                    EscapeCase{"TruncatedBeforeACharacter", "\xe2\x80\xc3\xa9", "\\xe2\\x80\xc3\xa9"},
                    EscapeCase{"TruncatedBeforeAnEscape", "\xe2\x80\xc2\x85", "\\xe2\\x80\\u0085"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// What any common splitter takes for a line break: the C0 controls, DEL, the C1 controls (in UTF-8),
// U+2028 and U+2029; and a decoder stops at a byte that is not UTF-8.
bool splittable(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Zero at the end of the line lies outside 0x80 to 0x9f, so a final 0xc2 is not taken for
        // a C1 control here; the UTF-8 check at the end reports it instead.
        const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return true;
        if (c == 0xe2 && next == 0x80 && i + 2 < line.size() && (line[i + 2] == '\xa8' || line[i + 2] == '\xa9')) {
            return true;
        }
    }
    return !isValidUtf8(line);
}

TEST(ConnectionLogLine, NoValueOfOneOrTwoBytesBreaksTheLine) {
    ConnectionFacts f;
    f.tls = TLSFacts{};
    for (unsigned a = 0; a < 256; ++a) {
        // The extra round, b = 256, adds no second byte and so tests the value of one byte; with
        // it there are 256 * 257 = 65792 values.
        for (unsigned b = 0; b <= 256; ++b) {
            std::string v(1, static_cast<char>(a));
            if (b < 256) v += static_cast<char>(b);
            // Every text field gets the value, and the tunnel name below does too, so a field
            // written without escaping fails whichever one it is.
            f.client = f.tls->version = f.tls->cipher = f.reason = f.tls->common_name = f.tls->server_name = v;
            const std::string line = ConnectionLog::line(v, f, 0);
            ASSERT_FALSE(splittable(line)) << line;
        }
    }
}

struct StampCase {
    const char* name;
    std::int64_t ms;  // since the epoch
    const char* stamp;
};

class ConnectionLogStamp : public testing::TestWithParam<StampCase> {};

TEST_P(ConnectionLogStamp, LeadsTheLineInUtcWithMilliseconds) {
    // Milliseconds convert to the clock's own duration without a cast only where that is at least
    // as fine; the test relies on it.
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(GetParam().ms)};
    EXPECT_EQ(ConnectionLog::stamped(at, "CONN tunnel=\"t\""),
              std::string("ts=") + GetParam().stamp + " CONN tunnel=\"t\"");
}

// The row at -1 ms needs rounding down to the second: it is second -1 plus 999 ms, hence
// 23:59:59.999 of the day before. Rounding towards zero would give second 0 and a negative
// fraction. The leap day row is one millisecond before 1 March 2024.
INSTANTIATE_TEST_SUITE_P(ConnectionLog, ConnectionLogStamp,
                         testing::Values(StampCase{"Epoch", 0, "1970-01-01T00:00:00.000Z"},
                                         StampCase{"Milliseconds", 1799059436123, "2027-01-04T10:43:56.123Z"},
                                         StampCase{"LastMillisecondOfALeapDay", 1709251199999,
                                                   "2024-02-29T23:59:59.999Z"},
                                         StampCase{"BeforeTheEpoch", -1, "1969-12-31T23:59:59.999Z"}),
                         [](const testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

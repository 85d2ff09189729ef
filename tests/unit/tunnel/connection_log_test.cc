/*
 * Checks the text and the rate limit of the connection log. ConnectionLog::line turns
 * ConnectionFacts into one logfmt line, and write prints such lines to standard error under a
 * clock passed in by the test. The first test compares whole lines, so field order and quoting are
 * fixed as well.
 */
#include "tunnel/connection_log.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

TEST(ConnectionLogLine, PlainTlsAndFailedHandshakeInLogfmt) {
    ConnectionFacts plain;
    plain.client = "127.0.0.1:40000";
    plain.to_backend = 12;
    plain.to_client = 3456;
    plain.end = "client";
    // 1.25 seconds prints with three decimals, and the TLS and reason fields are left out when
    // they are not set.
    EXPECT_EQ(ConnectionLog::line("<127.0.0.1:80 -> 10.0.0.1:8080>", plain, 1.25),
              "CONN tunnel=\"<127.0.0.1:80 -> 10.0.0.1:8080>\" client=127.0.0.1:40000 duration=1.250 "
              "to_backend=12 to_client=3456 end=client");

    ConnectionFacts tls = plain;
    tls.tls = true;
    tls.version = "TLSv1.3";
    tls.cipher = "TLS_AES_256_GCM_SHA384";
    // Values with spaces, quotes, equals signs, backslashes or line ends are quoted and escaped,
    // so a name sent by a client cannot break the line in two.
    tls.sni = "a \"b\"=c";
    tls.client_cert = "Jane \\ Doe\n";
    EXPECT_EQ(ConnectionLog::line("t", tls, 0),
              "CONN tunnel=\"t\" client=127.0.0.1:40000 duration=0.000 to_backend=12 to_client=3456 end=client "
              "tls=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=\"a \\\"b\\\"=c\" client_cert=\"Jane \\\\ Doe\\n\"");

    // With tls set but nothing negotiated, the empty fields appear as "" instead of vanishing.
    ConnectionFacts failed;
    failed.client = "[::1]:5";
    failed.end = "handshake";
    failed.tls = true;
    failed.reason = "tls: certificate required";
    EXPECT_EQ(ConnectionLog::line("t", failed, 0.5),
              "CONN tunnel=\"t\" client=[::1]:5 duration=0.500 to_backend=0 to_client=0 end=handshake tls=\"\" "
              "cipher=\"\" sni=\"\" client_cert=\"\" reason=\"tls: certificate required\"");
}

TEST(ConnectionLog, AHundredLinesASecondThenACount) {
    asio::io_context io;
    std::int64_t now = 7;
    // The clock reads the local variable by reference, so the test moves time by assigning to it.
    ConnectionLog log("t", io.get_executor(), [&now] { return now; });
    ConnectionFacts f;
    f.client = "c";
    f.end = "client";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 130; ++i) log.write(f);
    now = 8;
    log.write(f);
    std::string out = testing::internal::GetCapturedStderr();
    std::size_t lines = 0, pos = 0;
    while ((pos = out.find("\n", pos)) != std::string::npos) ++lines, ++pos;
    // Second 7 prints 100 of 130 lines. The write in second 8 adds the count of the 30 left out
    // and its own line: 100 + 1 + 1 = 102.
    EXPECT_EQ(lines, 102u);
    EXPECT_NE(out.find("CONN tunnel=\"t\" left_out=30\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vextrolan

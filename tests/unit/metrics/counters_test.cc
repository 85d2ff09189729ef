/*
 * Checks the path of a metric from the counting thread to the HTTP answer. Code that counts looks
 * up a TunnelMetrics handle by tunnel name in the table that counterTable points at, so the table
 * must be installed before the lookup. Threads add to rows of that table, totals sums the rows for
 * one tunnel, and renderMetrics turns the sums, certificates and process facts into text.
 * answerRequest then serves such a text, or the readiness state, for a request collected by
 * HttpRequestReader.
 */
#include "metrics/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/http_server.h"

namespace vextrolan {
namespace {

using namespace std::chrono_literals;

// The process's table for the length of a test, as the start would set it.
class WithTable : public ::testing::Test {
protected:
    void use(std::vector<std::string> names, std::size_t threads) {
        // table_ owns the table and counterTable merely points at it, so the pointer is set after
        // the table is built. Call this once per test: assigning table_ destroys an earlier table
        // before counterTable moves on.
        table_ = std::make_unique<CounterTable>(std::move(names), threads);
        counterTable.store(table_.get());
    }
    // Runs before the fixture frees table_, so the global pointer does not outlive the table and
    // the next test starts without one.
    void TearDown() override { counterTable.store(nullptr); }
    std::unique_ptr<CounterTable> table_;
};

TEST_F(WithTable, ThreadsCountInTheirOwnRowsAndAScrapeSumsThem) {
    use({"<a:1 -> b:2>", "<c:3 -> d:4>"}, 4);
    const TunnelMetrics first = TunnelMetrics::of("<a:1 -> b:2>");
    const TunnelMetrics second = TunnelMetrics::of("<c:3 -> d:4>");
    ASSERT_TRUE(first && second);
    // More threads than rows: the extra ones share rows, and no count is lost.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop changes it while threads run; the rest is shared by
        // reference, which holds because the threads are joined before the test reads the totals.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                first.accepted();
                first.relayed(Direction::kToBackend, 3);
                second.relayed(Direction::kToClient, static_cast<std::size_t>(t));
            }
            first.dialFailed(DialFailure::kLookup);
            second.handshakeFailed(HandshakeFailure::kPin);
        });
    }
    for (std::thread& t : threads) t.join();
    const TunnelTotals a = table_->totals(first.index());
    const TunnelTotals b = table_->totals(second.index());
    EXPECT_EQ(a.accepted, 6000u);
    // 6 threads x 1000 rounds x 3 bytes; slot 0 is kToBackend and slot 1 is kToClient.
    EXPECT_EQ(a.relayed[0], 18000u);
    EXPECT_EQ(a.relayed[1], 0u);
    // Thread t adds t bytes per round, so the sum is 1000 x 15 = 15000, and thread 0 adds nothing.
    EXPECT_EQ(b.relayed[1], 1000u * (0 + 1 + 2 + 3 + 4 + 5));
    EXPECT_EQ(a.dial_failures[static_cast<std::size_t>(DialFailure::kLookup)], 6u);
    EXPECT_EQ(b.handshake_failures[static_cast<std::size_t>(HandshakeFailure::kPin)], 6u);
    EXPECT_EQ(b.accepted, 0u);
}

TEST_F(WithTable, WithoutATableOrAnUnknownNameNothingIsCounted) {
    // No table is installed yet, so the lookups find nothing whatever the name.
    EXPECT_FALSE(TunnelMetrics::of("<a:1 -> b:2>"));
    EXPECT_EQ(handshakeCounter("<a:1 -> b:2>"), nullptr);
    TunnelMetrics none;
    none.accepted();  // a no-op, not a crash
    use({"<a:1 -> b:2>"}, 1);
    EXPECT_FALSE(TunnelMetrics::of("<other:1 -> b:2>"));
    EXPECT_NE(handshakeCounter("<a:1 -> b:2>"), nullptr);
}

TEST_F(WithTable, NamesAddedLaterGetSeriesOfTheirOwnUntilTheSpareRoomIsUsed) {
    use({"<a:1 -> b:2>"}, 2);
    const TunnelMetrics first = TunnelMetrics::of("<a:1 -> b:2>");
    first.accepted();
    TunnelMetrics::add("<a:1 -> b:2>");  // a name it has keeps its series and its counts
    EXPECT_EQ(table_->tunnels(), 1u);
    for (std::size_t i = 0; i < CounterTable::kSpareTunnels; ++i) {
        const std::string name = "<a:1 -> c:" + std::to_string(i) + ">";
        TunnelMetrics::add(name);
        const TunnelMetrics added = TunnelMetrics::of(name);
        ASSERT_TRUE(added) << name;
        // The amount differs for each name: if two names shared a series, the total would be a sum
        // and not i + 1.
        added.relayed(Direction::kToClient, i + 1);
        EXPECT_EQ(table_->totals(added.index()).relayed[1], i + 1);
    }
    // The first name and kSpareTunnels more fill the table; a further add is dropped without an
    // error, and its lookup gives an empty handle.
    TunnelMetrics::add("<one:1 -> too:many>");
    EXPECT_FALSE(TunnelMetrics::of("<one:1 -> too:many>"));
    EXPECT_EQ(table_->tunnels(), 1 + CounterTable::kSpareTunnels);
    EXPECT_EQ(table_->totals(first.index()).accepted, 1u);
}

TEST_F(WithTable, ActiveConnectionsAreOpenedLessClosedEvenWhenClosedOnAnotherThread) {
    use({"t"}, 2);
    const TunnelMetrics m = TunnelMetrics::of("t");
    m.opened();
    m.opened();
    // The close can land in another row than the opens, so one row's difference means nothing by
    // itself; the sums over the rows give 2 - 1 = 1.
    std::thread([m] { m.closed(); }).join();
    const std::string text = renderMetrics(*table_, {}, ProcessFacts{});
    EXPECT_NE(text.find("vextrolan_connections_active{tunnel=\"t\"} 1\n"), std::string::npos) << text;
    TunnelTotals t = table_->totals(0);
    EXPECT_EQ(t.opened, 2u);
    EXPECT_EQ(t.closed, 1u);
}

TEST_F(WithTable, LatenciesLandInTheirBucketAndAddUp) {
    use({"t"}, 2);
    const TunnelMetrics m = TunnelMetrics::of("t");
    m.dialed(500us);  // <= 0.001
    m.dialed(1ms);    // on the bound: still the first bucket
    m.dialed(30ms);   // <= 0.05
    m.dialed(60s);    // +Inf
    const TunnelTotals t = table_->totals(0);
    // Buckets in the totals count their own range, not a running sum: index 5, with bound 0.05,
    // holds the 30 ms dial alone. The rendered text shows running counts instead.
    EXPECT_EQ(t.dial.buckets[0], 2u);
    EXPECT_EQ(t.dial.buckets[5], 1u);
    EXPECT_EQ(t.dial.buckets.back(), 1u);
    // The sum is kept in whole nanoseconds, here 60,031,500,000, so it can be compared exactly.
    EXPECT_EQ(t.dial.nanoseconds, 500'000u + 1'000'000u + 30'000'000u + 60'000'000'000u);
    EXPECT_EQ(t.handshake.nanoseconds, 0u);
}

TEST(Exposition, LabelsAreEscapedAndTunnelsShownWithoutBrackets) {
    EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    EXPECT_EQ(tunnelLabel("<127.0.0.1:1 -> h:2>"), "127.0.0.1:1 -> h:2");
    EXPECT_EQ(tunnelLabel("no brackets"), "no brackets");
}

TEST(Exposition, EveryFamilyIsDeclaredWithSeriesAtZero) {
    // This table is used directly and not installed in counterTable, since local and renderMetrics
    // work on the table itself.
    CounterTable table({"<x:1 -> \"q\":2>"}, 2);
    table.local(0).accepted.add(7);
    table.local(0).handshake.record(3ms);
    // The certificate entry gives tunnel, side, subject and expiry; its tunnel is not in the
    // table, so its series must come from this list.
    const std::string text = renderMetrics(table, {{"x:1 -> y:2", "listen", "a\"b", 1900000000}},
                                           ProcessFacts{.version = "1.1",
                                                        .build = "42",
                                                        .commit = "abc123",
                                                        .start_time = 1.5,
                                                        .open_fds = 9,
                                                        .max_fds = 1024,
                                                        .resident_bytes = 4096,
                                                        .virtual_bytes = 8192,
                                                        .cpu_seconds = 0.25});
    const std::string t = "tunnel=\"x:1 -> \\\"q\\\":2\"";
    // Lines are looked up one by one, so their order is not checked, but the closing line break
    // makes the value match to its end. The 3 ms handshake is above le="0.0025" and counts from
    // le="0.005" up to +Inf.
    for (const std::string& line : std::vector<std::string>{
             "# TYPE vextrolan_connections_accepted_total counter\n",
             "vextrolan_connections_accepted_total{" + t + "} 7\n",
             "vextrolan_connections_active{" + t + "} 0\n",
             "vextrolan_relayed_bytes_total{" + t + ",direction=\"to_client\"} 0\n",
             "vextrolan_dial_failures_total{" + t + ",reason=\"other\"} 0\n",
             "vextrolan_client_handshake_failures_total{" + t + ",reason=\"protocol\"} 0\n",
             "# TYPE vextrolan_client_handshake_seconds histogram\n",
             "vextrolan_client_handshake_seconds_bucket{" + t + ",le=\"0.0025\"} 0\n",
             "vextrolan_client_handshake_seconds_bucket{" + t + ",le=\"0.005\"} 1\n",
             "vextrolan_client_handshake_seconds_bucket{" + t + ",le=\"+Inf\"} 1\n",
             "vextrolan_client_handshake_seconds_sum{" + t + "} 0.003\n",
             "vextrolan_client_handshake_seconds_count{" + t + "} 1\n",
             "vextrolan_backend_dial_seconds_count{" + t + "} 0\n",
             std::string("vextrolan_certificate_expiry_timestamp_seconds{tunnel=\"x:1 -> y:2\",side=\"listen\","
                         "subject=\"a\\\"b\"} 1900000000\n"),
             "vextrolan_tunnel_up{" + t + "} 0\n",
             std::string("vextrolan_build_info{version=\"1.1\",build=\"42\",commit=\"abc123\"} 1\n"),
             std::string("# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 0.25\n"),
             std::string("process_start_time_seconds 1.5\n"),
             std::string("process_open_fds 9\n"),
             std::string("process_max_fds 1024\n"),
             std::string("process_resident_memory_bytes 4096\n"),
             std::string("process_virtual_memory_bytes 8192\n"),
             std::string("# TYPE vextrolan_log_lines_dropped_total counter\nvextrolan_log_lines_dropped_total 0\n"),
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.back(), '\n');
}

TEST(HttpAnswers, StatusHeadersAndBodyFollowTheRequest) {
    int rendered = 0;
    const MetricsBody body = [&rendered] {
        ++rendered;
        return std::string("m 1\n");
    };
    auto answer = [&](std::string_view request) {
        HttpRequestReader r;
        r.feed(request);
        return answerRequest(r, body, [] { return Readiness{true, "Ready."}; });
    };
    EXPECT_EQ(answer("GET /metrics HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\nm 1\n");
    // HEAD renders the body too, to state its length of 4, and leaves it out of the answer; this
    // is why rendered is 2 after one GET and one HEAD.
    EXPECT_EQ(answer("HEAD /metrics HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(rendered, 2);
    EXPECT_EQ(answer("PUT /metrics HTTP/1.1\r\n\r\n").substr(0, 64),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; chars");
    EXPECT_NE(answer("PUT /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_EQ(answer("GET /other HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(answer("GET /metrics\r\n\r\n").substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    // The header has no blank line to end it, so the 431 comes from its size and not from a
    // complete request.
    EXPECT_EQ(answer(std::string("GET / HTTP/1.1\r\nX: ") + std::string(9000, 'a')).substr(0, 45),
              "HTTP/1.1 431 Request Header Fields Too Large\r");
    EXPECT_EQ(rendered, 2);  // only scrapes of /metrics render
}

TEST(HttpAnswers, HealthPathsAnswerTheProcessState) {
    // Captured by reference, so a change between requests shows in the next answer; asked counts
    // the readiness checks.
    Readiness now{true, "Ready: every tunnel listens."};
    int asked = 0;
    auto answer = [&](std::string_view request) {
        HttpRequestReader r;
        r.feed(request);
        return answerRequest(
            r, [] { return std::string("m 1\n"); },
            [&] {
                ++asked;
                return now;
            });
    };
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
    // The body is the state's text plus a line break: 28 + 1 = 29 bytes.
    EXPECT_EQ(
        answer("GET /ready HTTP/1.1\r\n\r\n"),
        "HTTP/1.1 200 OK\r\n" + text + "Content-Length: 29\r\nConnection: close\r\n\r\nReady: every tunnel listens.\n");
    now = {false, "Not ready: a reload is being applied."};
    // The query is ignored when the path is matched, and an HTTP/1.0 request is still answered
    // with an HTTP/1.1 status line.
    EXPECT_EQ(answer("GET /ready?x=1 HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable\r\n" + text +
                  "Content-Length: 38\r\nConnection: close\r\n\r\nNot ready: a reload is being applied.\n");
    EXPECT_EQ(answer("HEAD /ready HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable\r\n" + text + "Content-Length: 38\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(asked, 3);
    // Liveness does not depend on readiness.
    EXPECT_EQ(
        answer("GET /live HTTP/1.1\r\n\r\n"),
        "HTTP/1.1 200 OK\r\n" + text + "Content-Length: 24\r\nConnection: close\r\n\r\nLive: the process runs.\n");
    // A refused method and a longer path are answered without asking for the state, so asked stays
    // at 3.
    EXPECT_EQ(answer("POST /ready HTTP/1.1\r\n\r\n").substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
    EXPECT_EQ(answer("GET /ready/x HTTP/1.1\r\n\r\n").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace vextrolan

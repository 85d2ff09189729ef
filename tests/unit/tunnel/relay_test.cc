// The relay through streams that play a script: how much each turn reads, that the bytes arrive as
// sent, and the order in which the two sides are closed, whichever ends first.
#include "tunnel/relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <deque>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace vextrolan {
namespace {

constexpr std::size_t kSmall = kSmallCopyBufferSize;
constexpr std::size_t kLarge = kCopyBufferSize;

// A stream that delivers the chunks it was given, one chunk (or part of one) per read, then its
// end; records the size of every read and everything written to it, and logs its close. The socket
// underneath is real (one end of a loopback pair), for the executor and for waiting until writable.
class ScriptedStream final : public Stream {
public:
    ScriptedStream(Socket socket, std::string name, std::vector<std::string>& log)
        : socket_(std::move(socket)), wake_(socket_.get_executor()), name_(std::move(name)), log_(log) {}

    std::deque<std::string> chunks;
    bool ends = true;             // after the chunks: the end of the stream, or nothing more ever
    std::size_t room = SIZE_MAX;  // what writeRoom tells
    std::vector<std::size_t> read_sizes;
    std::string written;

    Task<asio::error_code> waitReadable() override {
        while (chunks.empty() && !ends && !closed_ && !aborted_) {
            wake_.expires_at(Timer::time_point::max());
            auto [ec] = co_await wake_.async_wait(kTuple);
            (void)ec;
        }
        if (std::exchange(aborted_, false)) co_return asio::error::operation_aborted;
        if (closed_) co_return asio::error::bad_descriptor;
        co_return asio::error_code();
    }
    Task<std::tuple<asio::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
        read_sizes.push_back(buf.size());
        if (closed_) co_return std::tuple{asio::error_code(asio::error::bad_descriptor), std::size_t{0}};
        if (chunks.empty()) co_return std::tuple{asio::error_code(asio::error::eof), std::size_t{0}};
        std::string& front = chunks.front();
        const std::size_t n = std::min(buf.size(), front.size());
        front.copy(static_cast<char*>(buf.data()), n);
        front.erase(0, n);
        if (front.empty()) chunks.pop_front();
        co_return std::tuple{asio::error_code(), n};
    }
    Task<asio::error_code> writeAll(asio::const_buffer buf) override {
        if (closed_) co_return asio::error::bad_descriptor;
        written.append(static_cast<const char*>(buf.data()), buf.size());
        co_return asio::error_code();
    }
    Task<> close() override {
        log_.push_back(name_ + " closed");
        closed_ = true;
        wake_.cancel();
        co_return;
    }
    void cancel() override {
        aborted_ = true;
        wake_.cancel();
    }
    std::size_t writeRoom() override { return room; }
    Socket& socket() override { return socket_; }

private:
    Socket socket_;
    Timer wake_;
    std::string name_;
    std::vector<std::string>& log_;
    bool closed_ = false;
    bool aborted_ = false;
};

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
    return s;
}

// A client and a backend on one loop, relayed until both copiers have ended.
struct Relay {
    asio::io_context io;
    std::vector<std::string> log;
    std::shared_ptr<ScriptedStream> client, backend;
    RelayTally tally;
    bool returned = false;
    Socket spare_client{io}, spare_backend{io};

    Relay() {
        auto [c, c_peer] = testing_files::loopbackPair(io);
        auto [b, b_peer] = testing_files::loopbackPair(io);
        spare_client = std::move(c_peer);
        spare_backend = std::move(b_peer);
        client = std::make_shared<ScriptedStream>(std::move(c), "client", log);
        backend = std::make_shared<ScriptedStream>(std::move(b), "backend", log);
    }
    void run() {
        asio::co_spawn(
            io,
            [this]() -> Task<> {
                co_await pipeAndClose(client, backend, {}, {}, &tally);
                returned = true;
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));  // returns once both copiers have ended
        EXPECT_TRUE(io.stopped()) << "the relay did not end";
    }
};

struct TurnCase {
    const char* name;
    std::vector<std::size_t> chunks;  // what the client has to send, chunk by chunk
    std::size_t backend_room;         // what the backend's socket takes now
    std::vector<std::size_t> reads;   // the sizes the client is read with, the last one meeting the end
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class RelayTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(RelayTurns, ReadSmallFirstAndGrowOnlyAfterAFullTurnUpToWhatTheDestinationTakes) {
    const TurnCase& c = GetParam();
    Relay r;
    std::string sent;
    for (std::size_t n : c.chunks) {
        r.client->chunks.push_back(pattern(n, static_cast<char>('a' + r.client->chunks.size())));
        sent += r.client->chunks.back();
    }
    r.backend->ends = false;  // the backend says nothing: the client's end ends the relay
    r.backend->room = c.backend_room;
    r.run();
    EXPECT_EQ(r.client->read_sizes, c.reads);
    EXPECT_TRUE(r.backend->written == sent) << r.backend->written.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(r.tally.to_backend, sent.size());
    EXPECT_EQ(r.tally.end, RelayTally::End::kClient);
}

std::vector<std::size_t> times(std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); }
std::vector<std::size_t> join(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RelayTurns,
    ::testing::Values(
        // 200 KiB at once: one small turn, large ones after it, a small one after the short read.
        TurnCase{"BulkGrowsToTheLargeTurn", {200 * 1024}, SIZE_MAX, {kSmall, kLarge, kLarge, kSmall}},
        // The destination takes 40 KiB now: turns grow to that and no further.
        TurnCase{"GrowsOnlyToTheDestinationsRoom",
                 {200 * 1024},
                 40 * 1024,
                 join({kSmall}, join(times(5, 40 * 1024), {kSmall}))},
        // Less room than a small turn: the copier waits until writable, then reads a small turn.
        TurnCase{"ANearlyFullDestinationGetsSmallTurns", {200 * 1024}, 1024, times(14, kSmall)},
        // Requests and answers smaller than a turn never grow it.
        TurnCase{"ShortReadsKeepTurnsSmall", {10 * 1024, 10 * 1024, 10 * 1024}, SIZE_MAX, times(4, kSmall)},
        // A read that exactly fills its small turn grows the next; a short one shrinks it again.
        TurnCase{"AFullSmallTurnGrowsTheNext", {kSmall, kSmall, 100}, SIZE_MAX, {kSmall, kLarge, kSmall, kSmall}},
        TurnCase{"NothingSentIsOneSmallRead", {}, SIZE_MAX, {kSmall}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    bool client_ends;
    bool backend_ends;
    RelayTally::End end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RelayEnd : public ::testing::TestWithParam<EndCase> {};

// Whichever side ends first, both are closed, the backend before the client, each once, and the
// other direction's bytes still arrive.
TEST_P(RelayEnd, ClosesTheBackendBeforeTheClient) {
    const EndCase& c = GetParam();
    Relay r;
    r.client->chunks = {"request"};
    r.client->ends = c.client_ends;
    r.backend->chunks = {"answer"};
    r.backend->ends = c.backend_ends;
    r.run();
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.log, (std::vector<std::string>{"backend closed", "client closed"}));
    EXPECT_EQ(r.backend->written, "request");
    EXPECT_EQ(r.client->written, "answer");
    EXPECT_EQ(r.tally.to_backend, 7u);
    EXPECT_EQ(r.tally.to_client, 6u);
    EXPECT_EQ(r.tally.end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayEnd,
                         ::testing::Values(EndCase{"ClientFirst", true, false, RelayTally::End::kClient},
                                           EndCase{"BackendFirst", false, true, RelayTally::End::kBackend}),
                         [](const auto& info) { return std::string(info.param.name); });

// A group that has ended before the relay starts: nothing is read, both are closed in order.
TEST(RelayEnd, ARelayOfAnEndedGroupClosesAtOnce) {
    Relay r;
    r.client->chunks = {"request"};
    RelayGroup group;
    group.ended = true;
    asio::co_spawn(
        r.io, [&]() -> Task<> { co_await pipeAndClose(r.client, r.backend, {}, {}, &r.tally, &group); },
        asio::detached);
    r.io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(r.io.stopped());
    EXPECT_EQ(r.log, (std::vector<std::string>{"backend closed", "client closed"}));
    EXPECT_TRUE(r.client->read_sizes.empty());
    EXPECT_EQ(r.backend->written, "");
    EXPECT_EQ(r.tally.end, RelayTally::End::kDrain);
}

}  // namespace
}  // namespace vextrolan

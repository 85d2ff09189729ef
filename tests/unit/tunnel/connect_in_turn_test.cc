/*
 * Runs connectInTurn against loopback ports that accept or refuse, and checks the resulting Status
 * and the state of the socket. runConnect drives one attempt to its end on the caller's
 * io_context, so the tests can inspect both as soon as it returns.
 */
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tunnel/connection.h"

namespace vextrolan {
namespace {

// A loopback port that refuses: bound, never listening.
struct RefusingPort {
    // Declared before holder, which is built on it and must be destroyed first.
    asio::io_context ctx;
    tcp::acceptor holder{ctx};
    tcp::endpoint endpoint;
    RefusingPort() {
        holder.open(tcp::v4());
        // Port 0 lets the system pick a free port, which is read back below. Holding it bound
        // keeps others from listening there.
        holder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        endpoint = holder.local_endpoint();
    }
};

// With `cancelled`, the task is cancelled before connectInTurn starts, as a time-out would.
Status runConnect(asio::io_context& ctx, Socket& socket, std::vector<tcp::endpoint> endpoints, bool cancelled = false) {
    // An empty Status means success, so a task that never reached its end must not leave one.
    Status result = Error("not run");
    asio::cancellation_signal cancel;
    asio::co_spawn(
        ctx,
        [&]() -> Task<> {
            // Otherwise the cancel would end this task before connectInTurn runs at all.
            co_await asio::this_coro::throw_if_cancelled(false);
            if (cancelled) cancel.emit(asio::cancellation_type::terminal);
            result = co_await connectInTurn(socket, endpoints);
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ctx.run();
    ctx.restart();
    return result;
}

// The live acceptor never calls accept; the listen backlog is enough for the connect to complete.
TEST(ConnectInTurn, FallsBackToTheNextAddressWhenOneRefuses) {
    asio::io_context ctx;
    RefusingPort dead;
    tcp::acceptor live(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Socket socket(ctx.get_executor());
    Status st = runConnect(ctx, socket, {dead.endpoint, live.local_endpoint()});
    EXPECT_FALSE(st) << st->text;
    ASSERT_TRUE(socket.is_open());
    EXPECT_EQ(socket.remote_endpoint(), live.local_endpoint());
}

TEST(ConnectInTurn, ReportsTheFirstFailureWhenAllRefuse) {
    asio::io_context ctx;
    RefusingPort first, second;
    Socket socket(ctx.get_executor());
    Status st = runConnect(ctx, socket, {first.endpoint, second.endpoint});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, "connect: Connection refused");
    EXPECT_FALSE(socket.is_open());
}

// The address does listen, so the error can only come from the cancellation.
TEST(ConnectInTurn, StopsBeforeTryingWhenTheTimeIsUp) {
    asio::io_context ctx;
    tcp::acceptor live(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Socket socket(ctx.get_executor());
    Status st = runConnect(ctx, socket, {live.local_endpoint()}, true);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, "cancelled");
    EXPECT_FALSE(socket.is_open());
}

// An empty list must not pass for success, although no attempt failed.
TEST(ConnectInTurn, NoAddressesIsAnError) {
    asio::io_context ctx;
    Socket socket(ctx.get_executor());
    Status st = runConnect(ctx, socket, {});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, "no addresses");
}

}  // namespace
}  // namespace vextrolan

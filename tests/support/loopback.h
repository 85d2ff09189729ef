// Two connected TCP sockets over loopback, on the test's event loop.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "net/stream.h"

namespace vextrolan::testing_files {

inline std::pair<Socket, Socket> loopbackPair(asio::io_context& io) {
    Acceptor acceptor(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Socket near(io.get_executor());
    asio::error_code ec;
    near.connect(acceptor.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
    Socket far = acceptor.accept(ec);
    EXPECT_FALSE(ec) << ec.message();
    return {std::move(near), std::move(far)};
}

}  // namespace vextrolan::testing_files

// The TLS stream against an in-process OpenSSL peer over loopback: reads that take part of a record
// or several records, writes that wait for a peer that does not read, close-notify only when no
// write is in progress, and cancellation that leaves the stream usable.
#include "tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/openssl_files.h"

namespace vextrolan {
namespace {

using namespace std::chrono_literals;
using testing_files::fileText;
using testing_files::Folder;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// Our stream (the client) and a blocking OpenSSL server on the other end of a loopback connection.
class TLSStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fileText("leaf.pem");
        fileText("leaf.key");
        auto [near, far] = testing_files::loopbackPair(io_);
        far_ = std::move(far);
        server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(
            SSL_CTX_use_certificate_file(server_ctx_.get(), Folder::get().path("leaf.pem").c_str(), SSL_FILETYPE_PEM),
            1);
        ASSERT_EQ(
            SSL_CTX_use_PrivateKey_file(server_ctx_.get(), Folder::get().path("leaf.key").c_str(), SSL_FILETYPE_PEM),
            1);
        // No session tickets: nothing of the peer's is left unread when our side closes, which would
        // make the close a reset.
        SSL_CTX_set_num_tickets(server_ctx_.get(), 0);
        peer_.reset(SSL_new(server_ctx_.get()));
        SSL_set_fd(peer_.get(), far_.native_handle());

        client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SslPtr ssl(SSL_new(client_ctx_.get()));
        SSL_set_fd(ssl.get(), near.native_handle());
        int accepted = 0;
        std::thread server([&] { accepted = SSL_accept(peer_.get()); });
        const int connected = SSL_connect(ssl.get());
        server.join();
        ASSERT_EQ(connected, 1);
        ASSERT_EQ(accepted, 1);
        asio::error_code ec;
        near.non_blocking(true, ec);
        ASSERT_FALSE(ec);
        stream_ = std::make_shared<TLSStream>(std::move(near), std::move(ssl), false);
    }

    // Runs the task on the loop until it is done or the bound has passed; whether it finished.
    bool run(std::function<Task<>()> task, std::chrono::milliseconds bound = 10s) {
        bool done = false;
        asio::co_spawn(
            io_,
            [&]() -> Task<> {
                co_await task();
                done = true;
            },
            asio::detached);
        io_.restart();
        io_.run_for(bound);
        return done;
    }

    // Starts a write of 8 MiB, more than the socket buffers hold, which waits while the peer reads
    // nothing; its result lands in write_result_.
    void startBlockedWrite() {
        asio::co_spawn(
            io_, [this]() -> Task<> { write_result_ = co_await stream_->writeAll(asio::buffer(big_)); },
            asio::detached);
        io_.restart();
        io_.poll();
        EXPECT_FALSE(write_result_) << "8 MiB fit the socket buffers";
    }

    // One wait and one read of at most n bytes: the error and what was read.
    std::pair<asio::error_code, std::string> readOnce(std::size_t n) {
        std::pair<asio::error_code, std::string> out;
        EXPECT_TRUE(run([&]() -> Task<> {
            asio::error_code ready = co_await stream_->waitReadable();
            if (ready) {
                out.first = ready;
                co_return;
            }
            std::string buf(n, '\0');
            auto [ec, got] = co_await stream_->readSome(asio::buffer(buf));
            out = {ec, buf.substr(0, got)};
        }));
        return out;
    }

    // The peer sends, in records of the sizes given.
    void peerSends(std::initializer_list<std::size_t> records) {
        for (std::size_t n : records) {
            const std::string data = pattern(n);
            ASSERT_EQ(SSL_write(peer_.get(), data.data(), static_cast<int>(n)), static_cast<int>(n));
        }
    }

    // The peer reads n bytes, recording the size of each record it got.
    std::string peerReads(std::size_t n, std::vector<std::size_t>* records = nullptr) {
        std::string got;
        char buf[kFullRecord];
        while (got.size() < n) {
            const int r = SSL_read(peer_.get(), buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
            if (records) records->push_back(static_cast<std::size_t>(r));
        }
        return got;
    }

    // How the peer's stream ends: SSL_ERROR_ZERO_RETURN for a close-notify.
    int peerEnd() {
        char buf[kFullRecord];
        for (;;) {
            const int r = SSL_read(peer_.get(), buf, sizeof buf);
            if (r <= 0) {
                const int e = SSL_get_error(peer_.get(), r);
                ERR_clear_error();
                return e;
            }
        }
    }

    asio::io_context io_;
    Socket far_{io_};
    SslCtxPtr server_ctx_, client_ctx_;
    SslPtr peer_;
    std::shared_ptr<TLSStream> stream_;
    const std::string big_ = pattern(8 * 1024 * 1024);
    std::optional<asio::error_code> write_result_;
};

TEST_F(TLSStreamTest, AReadTakesPartOfARecordAndTheRestComesNext) {
    peerSends({100});
    auto [ec, first] = readOnce(60);
    EXPECT_FALSE(ec);
    auto [ec2, rest] = readOnce(60);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(first + rest, pattern(100));
    EXPECT_EQ(first.size(), 60u);
}

TEST_F(TLSStreamTest, AFullRecordIsReadTogetherWithTheRecordsAlreadyArrived) {
    peerSends({kFullRecord, kFullRecord, 500});
    std::size_t first = 0;
    std::string got;
    ASSERT_TRUE(run([&]() -> Task<> {
        std::vector<char> buf(4 * kFullRecord);
        while (got.size() < 2 * kFullRecord + 500) {
            asio::error_code ready = co_await stream_->waitReadable();
            if (ready) break;
            auto [ec, n] = co_await stream_->readSome(asio::buffer(buf));
            if (ec) break;
            if (first == 0) first = n;
            got.append(buf.data(), n);
        }
    }));
    EXPECT_EQ(first, 2 * kFullRecord + 500);
    EXPECT_EQ(got.size(), 2 * kFullRecord + 500);
    // Small records are answers: a read of one returns at once.
    peerSends({10, 20});
    auto [ec, small] = readOnce(1000);
    EXPECT_FALSE(ec);
    EXPECT_EQ(small.size(), 10u);
}

// A write larger than the socket buffers waits for the peer, then arrives whole; the first records
// are small, later ones full.
TEST_F(TLSStreamTest, AWriteWaitsForASlowPeerAndArrivesWholeInGrowingRecords) {
    startBlockedWrite();
    std::vector<std::size_t> records;
    std::string got;
    std::thread reader([&] { got = peerReads(big_.size(), &records); });
    io_.restart();
    io_.run_for(20s);
    reader.join();
    ASSERT_TRUE(write_result_);
    EXPECT_FALSE(*write_result_) << write_result_->message();
    EXPECT_TRUE(got == big_) << got.size() << " of " << big_.size() << " bytes";
    ASSERT_GT(records.size(), 2u);
    EXPECT_LE(records.front(), kSmallRecord);
    EXPECT_EQ(records[records.size() - 2], kFullRecord);
}

TEST_F(TLSStreamTest, ACloseWithNoWriteInProgressSendsCloseNotify) {
    ASSERT_TRUE(run([&]() -> Task<> {
        asio::error_code ec = co_await stream_->writeAll(asio::buffer(std::string_view("last words")));
        EXPECT_FALSE(ec);
        co_await stream_->close();
    }));
    EXPECT_EQ(peerReads(10), "last words");
    EXPECT_EQ(peerEnd(), SSL_ERROR_ZERO_RETURN);
    // Once closed, nothing more is read or written.
    ASSERT_TRUE(run([&]() -> Task<> {
        asio::error_code ready = co_await stream_->waitReadable();
        EXPECT_EQ(ready, asio::error::operation_aborted);
        char buf[10];
        auto [ec, n] = co_await stream_->readSome(asio::buffer(buf));
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_EQ(n, 0u);
        asio::error_code wec = co_await stream_->writeAll(asio::buffer(buf));
        EXPECT_EQ(wec, asio::error::operation_aborted);
    }));
}

// A close-notify in the middle of a record would corrupt the stream: a close while a write waits
// sends none, and the write fails.
TEST_F(TLSStreamTest, ACloseDuringAWriteSendsNoCloseNotify) {
    startBlockedWrite();
    // At once: it does not wait to send a close-notify either.
    ASSERT_TRUE(run([&]() -> Task<> { co_await stream_->close(); }, kCloseNotifyLimit / 2));
    ASSERT_TRUE(write_result_);
    EXPECT_TRUE(*write_result_);
    EXPECT_NE(peerEnd(), SSL_ERROR_ZERO_RETURN);
}

// The peer going away fails a waiting write; the close after it ends at once, without trying a
// close-notify for the time it allows one.
TEST_F(TLSStreamTest, AWriteFailsWhenThePeerGoesAndTheCloseAfterItEndsAtOnce) {
    startBlockedWrite();
    asio::error_code ignored;
    far_.close(ignored);
    io_.restart();
    io_.run_for(10s);
    ASSERT_TRUE(write_result_);
    EXPECT_TRUE(*write_result_);
    EXPECT_TRUE(run([&]() -> Task<> { co_await stream_->close(); }, kCloseNotifyLimit / 2));
}

// Cancelling makes a pending wait or read return operation_aborted without closing anything: the
// stream reads what the peer sends next.
TEST_F(TLSStreamTest, CancelEndsAPendingWaitAndReadAndLeavesTheStreamUsable) {
    for (bool wait_only : {true, false}) {
        std::optional<asio::error_code> result;
        asio::co_spawn(
            io_,
            [&, wait_only]() -> Task<> {
                if (wait_only) {
                    result = co_await stream_->waitReadable();
                } else {
                    char buf[10];
                    auto [ec, n] = co_await stream_->readSome(asio::buffer(buf));
                    (void)n;
                    result = ec;
                }
            },
            asio::detached);
        io_.restart();
        io_.poll();
        ASSERT_FALSE(result) << "nothing was sent, yet the " << (wait_only ? "wait" : "read") << " ended";
        stream_->cancel();
        io_.restart();
        io_.run_for(10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, asio::error::operation_aborted);
    }
    peerSends({5});
    auto [ec, got] = readOnce(10);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, pattern(5));
}

TEST_F(TLSStreamTest, ThePeersCloseNotifyIsTheEndOfTheStream) {
    ASSERT_EQ(SSL_shutdown(peer_.get()), 0);
    auto [ec, got] = readOnce(10);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace vextrolan

// A tunnel's TLS material is worked out once: its custom strings parsed once and each key pair
// decoded at most once (not at all when the loading of files already decoded it), however many
// connections dial the backend; the backend's warnings are still printed for every connection.
#include <unistd.h>
#include <cstdio>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/status.h"
#include "support/openssl_files.h"
#include "tls/custom.h"
#include "tunnel/connection.h"
#include "tunnel/plan.h"
#include "x509/key_pair.h"

namespace vextrolan {
namespace {

using testing_files::fileText;

// More than one, so that work done once per tunnel and work done once per connection give
// different counts: 1 against 4.
constexpr int kDials = 4;

// Standard error, collected into a file while it lives.
class CapturedStderr {
public:
    // Works on descriptor 2 itself, so output is caught whether it is written through stdio or
    // straight to the descriptor. The old descriptor is duplicated first, as dup2 closes what 2
    // referred to.
    CapturedStderr() : file_(tmpfile()), saved_(::dup(2)) { ::dup2(fileno(file_), 2); }
    ~CapturedStderr() {
        restore();
        fclose(file_);
    }
    // Ends the capture before reading: what is printed to standard error afterwards goes to the
    // real one. The rewind is needed because the writes left the shared file offset at the end.
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    // Called by text() and again by the destructor, so it must do its work only once: -1 marks the
    // descriptor as given back. Closing the same number twice could close a file opened in
    // between.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    // A duplicate of the original standard error, owned by this object until restore() closes it.
    int saved_;
};

// Builds a pair as the loading of files would hand it over: names and PEM text always, Decoded
// only on request. The decoding done here must not be counted as the plan's, so the tests build
// their pairs before they read keyPairDecodeCount.
CertKeyPair pair(const std::string& cert, const std::string& key, bool decoded_by_loading) {
    CertKeyPair p{cert, key, fileText(cert), fileText(key), "", nullptr};
    if (decoded_by_loading) {
        Result<KeyPair> decoded = X509KeyPair(p.CertPem, p.KeyPem, "");
        EXPECT_TRUE(decoded.ok()) << decoded.error().text;
        if (decoded) p.Decoded = std::make_shared<const KeyPair>(std::move(*decoded));
    }
    return p;
}

// Counts matches that do not overlap, since the search goes on after the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search would stay at one place for
// ever.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Whether the loading of files decoded the pairs (foreground) or not (the background copy).
class TLSOncePerTunnel : public ::testing::TestWithParam<bool> {
protected:
    // The setting is global, so TearDown puts it back for the tests that follow in the same
    // process.
    void SetUp() override { monoOutput = true; }
    void TearDown() override { monoOutput = false; }
};

TEST_P(TLSOncePerTunnel, BackendDialsReuseTheProfileAndWarnEveryTime) {
    const bool decoded_by_loading = GetParam();
    asio::io_context ctx;
    // A backend that takes each connection and hangs up, so every handshake fails after the
    // connection's TLS settings were used.
    Acceptor backend(ctx.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));

    Tunnel t;
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = backend.local_endpoint().port();
    t.Connect.ConnectTLS = true;
    t.Connect.Custom = "minVersion: tls1.2; nextProtos: h2";
    t.Connect.Certs = std::vector<CertKeyPair>{pair("leaf.pem", "leaf.key", decoded_by_loading),
                                               pair("ec.pem", "ec.key", decoded_by_loading)};
    t.Connect.CACerts = std::vector<std::string>{"ca.pem", "empty.pem"};
    // The text of empty.pem holds no certificate. That is what sets off the warning counted at the
    // end, while ca.pem loads normally.
    t.Connect.CADatas = std::vector<CertItem>{{"ca.pem", fileText("ca.pem")}, {"empty.pem", "no certificate"}};
    const std::size_t pairs = t.Connect.Certs->size();

    // The counters keep running across tests, so only differences from here mean anything. They
    // are read after the pairs are made and before the plan, which puts the plan's own parsing and
    // decoding inside the count.
    const std::uint64_t parses = customParseCount();
    const std::uint64_t decodes = keyPairDecodeCount();
    TunnelPlan plan = tunnelPlan(t);
    ASSERT_TRUE(plan.startable());
    const std::shared_ptr<const BackendProfile>& profile = plan.backend_tls;
    ASSERT_TRUE(profile && profile->context);

    std::vector<Status> dialled;
    // Starts after the plan is made, so the warnings counted are those printed while dialling.
    CapturedStderr err;
    asio::co_spawn(
        ctx,
        [&]() -> Task<> {
            // Accepts exactly as many connections as are dialled. With fewer the last dial would
            // find nobody to hang up on it, and with more ctx.run() would not return.
            for (int i = 0; i < kDials; ++i) {
                auto [ec, peer] = co_await backend.async_accept(kTuple);
                if (!ec) peer.close();
            }
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> Task<> {
            for (int i = 0; i < kDials; ++i) {
                Result<StreamPtr> stream = co_await dialBackend(t, profile.get());
                // An empty Status stands for success and a filled one holds the error, so
                // has_value() below means that the dial failed.
                dialled.push_back(stream ? Status() : Status(stream.error()));
            }
        },
        asio::detached);
    ctx.run();
    const std::string printed = err.text();

    EXPECT_EQ(customParseCount() - parses, 1u);
    // With the pairs already decoded no further decoding is allowed; otherwise two pairs cost two
    // decodes, not the eight that four dials would cost at one decode per pair and dial.
    EXPECT_EQ(keyPairDecodeCount() - decodes, decoded_by_loading ? 0u : pairs);
    ASSERT_EQ(dialled.size(), static_cast<std::size_t>(kDials));
    for (const Status& s : dialled) {
        ASSERT_TRUE(s.has_value()) << "the backend hangs up, so no handshake can succeed";
        // Looking for the prefix at position 0 shows that the dial got as far as TLS; a failed TCP
        // connect would pass the check above but not this one.
        EXPECT_EQ(s->text.rfind("tls: ", 0), 0u) << s->text;
    }
    EXPECT_EQ(count(printed, "WARNING: Falied to load CA certificate file: empty.pem.\n"),
              static_cast<std::size_t>(kDials))
        << printed;
}

// No connection is made here: the plan alone must parse the custom string and finish the key
// pairs. Both certificates have to reach the context in either mode, so skipping the decoding must
// not lose a pair.
TEST_P(TLSOncePerTunnel, ListenerDecodesOnlyWhatLoadingLeftUndecoded) {
    const bool decoded_by_loading = GetParam();
    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{pair("leaf.pem", "leaf.key", decoded_by_loading),
                                              pair("ec.pem", "ec.key", decoded_by_loading)};
    t.Listen.Custom = "sessionTicketsDisabled: true";

    const std::uint64_t parses = customParseCount();
    const std::uint64_t decodes = keyPairDecodeCount();
    TunnelPlan plan = tunnelPlan(t);
    // A plan can be unstartable without an error in failed, so the message looks before it reads
    // the text.
    ASSERT_TRUE(plan.startable()) << (plan.failed ? plan.failed->text : "refused");
    const std::shared_ptr<const TLSContext>& context = plan.listener_tls;
    ASSERT_TRUE(context);

    EXPECT_EQ(customParseCount() - parses, 1u);
    EXPECT_EQ(keyPairDecodeCount() - decodes, decoded_by_loading ? 0u : t.Listen.Certs->size());
    EXPECT_EQ(context->settings().certificates.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Loading, TLSOncePerTunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PairsDecodedByLoading" : "PairsFromHandOver"; });

}  // namespace
}  // namespace vextrolan

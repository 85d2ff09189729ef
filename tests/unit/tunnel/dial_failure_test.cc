/*
 * Checks how a failed dial to a backend is labelled, in two steps. The first gives dialFailureOf
 * errors made by hand, one for each kind in its table, and compares the label. The second makes
 * dialBackend fail for real against a loopback acceptor and checks the kind its error carries,
 * then the label that follows from it. Together they tie the place where a failure arises to the
 * label, without reading the error's text.
 */
#include "tunnel/dial_failure.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <string>

#include "tunnel/connection.h"
#include "tunnel/plan.h"

namespace vextrolan {
namespace {

struct KindCase {
    const char* name;
    ErrorKind kind;
    DialFailure reason;
};

class DialFailureReason : public ::testing::TestWithParam<KindCase> {};

// The label comes from the kind alone: the text is one that reads as a refused connect, so a
// classifier that read it would give "refused" for every case.
TEST_P(DialFailureReason, ComesFromTheErrorsKindNotItsText) {
    EXPECT_EQ(dialFailureOf(Error("dial tcp 127.0.0.1:1: connect: Connection refused", GetParam().kind)),
              GetParam().reason);
}

// Several kinds share a label: the four about TLS set-up, handshake, verification and pinning all
// give kTls, and those without a label of their own give kOther. A kind added to ErrorKind is not
// tested until it has a row here.
INSTANTIATE_TEST_SUITE_P(Kinds, DialFailureReason,
                         ::testing::Values(KindCase{"Refused", ErrorKind::kRefused, DialFailure::kRefused},
                                           KindCase{"TimedOut", ErrorKind::kTimedOut, DialFailure::kTimeout},
                                           KindCase{"NameLookup", ErrorKind::kNameLookup, DialFailure::kLookup},
                                           KindCase{"TlsSetup", ErrorKind::kTlsSetup, DialFailure::kTls},
                                           KindCase{"TlsHandshake", ErrorKind::kTlsHandshake, DialFailure::kTls},
                                           KindCase{"Verification", ErrorKind::kCertificateVerification,
                                                    DialFailure::kTls},
                                           KindCase{"Pinning", ErrorKind::kPinning, DialFailure::kTls},
                                           KindCase{"Unreachable", ErrorKind::kUnreachable, DialFailure::kOther},
                                           KindCase{"ProxyHeader", ErrorKind::kProxyHeader, DialFailure::kOther},
                                           KindCase{"Passphrase", ErrorKind::kPassphrase, DialFailure::kOther},
                                           KindCase{"Configuration", ErrorKind::kConfiguration, DialFailure::kOther},
                                           KindCase{"Other", ErrorKind::kOther, DialFailure::kOther}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a real dial to loopback meets, and the kind its error carries from where it arose.
enum class Backend {
    kRefusing,    // bound, never listening
    kTimeUp,      // a negative time-out: the dial is over before it starts
    kBadAddress,  // an address the dial cannot parse
    kHangsUpTLS,  // takes the connection and closes it: the TLS handshake fails
    kSilentTLS,   // takes the connection and says nothing: the time-out ends the handshake
    kNoNameTLS,   // verification on, no name to verify: the TLS state cannot be made
};

struct DialCase {
    const char* name;
    Backend backend;
    ErrorKind kind;
    DialFailure reason;
};

class DialErrorKind : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialErrorKind, IsSetWhereTheFailureArises) {
    const Backend backend = GetParam().backend;
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx);
    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port. Holding it bound without listening makes a
    // connect to it be refused, and keeps another process from taking the port and answering.
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Once it listens, the system completes a TCP connect from the backlog even before
    // async_accept is called, so the dial does not depend on which coroutine runs first.
    if (backend != Backend::kRefusing) acceptor.listen();

    Tunnel t;
    // The opening bracket has no closing one, which is what makes the address impossible to parse.
    t.Connect.Addr = backend == Backend::kBadAddress ? "[127.0.0.1" : "127.0.0.1";
    t.Connect.Port = acceptor.local_endpoint().port();
    // In seconds, and all below the ten that the loop is given: 1 keeps the silent case short, and
    // 5 leaves the others room to fail for their own reason before the time-out does it for them.
    t.Connect.Timeout = backend == Backend::kTimeUp ? -1 : backend == Backend::kSilentTLS ? 1 : 5;
    const bool tls =
        backend == Backend::kHangsUpTLS || backend == Backend::kSilentTLS || backend == Backend::kNoNameTLS;
    t.Connect.ConnectTLS = tls;
    // With verification off, the two handshake cases cannot fail over a certificate or a name,
    // only through what the peer does.
    if (tls && backend != Backend::kNoNameTLS) t.Connect.ServerVerify = "skip";
    // Must come after Addr is first set above, since it replaces that value.
    if (backend == Backend::kNoNameTLS) t.Connect.Addr = "";
    TunnelPlan plan = tunnelPlan(t);
    // The plan has to succeed in every TLS case, also the one without a name, so that the failure
    // is met in the dial and not before it.
    ASSERT_TRUE(!tls || plan.backend_tls);

    // Empty until the dial has returned, which tells a dial that hangs from one that ended with an
    // error.
    std::optional<Result<StreamPtr>> dialled;
    // Lives outside the coroutine so that the silent peer's connection stays open. Were it a local
    // there, it would close when the coroutine ended, and the handshake would fail at once instead
    // of timing out.
    tcp::socket peer(ctx);
    if (backend == Backend::kHangsUpTLS || backend == Backend::kSilentTLS) {
        asio::co_spawn(
            ctx,
            [&]() -> Task<> {
                auto [ec, accepted] = co_await acceptor.async_accept(kTuple);
                if (ec) co_return;
                if (backend == Backend::kHangsUpTLS) {
                    accepted.close();
                } else {
                    peer = std::move(accepted);
                }
            },
            asio::detached);
    }
    asio::co_spawn(
        ctx,
        [&]() -> Task<> {
            // A null profile means a plain connection without TLS.
            Result<StreamPtr> result = co_await dialBackend(t, tls ? plan.backend_tls.get() : nullptr);
            dialled = std::move(result);
            // Ends an accept that is still waiting, as when the dial failed before connecting;
            // otherwise the loop would have work left and run its full ten seconds.
            acceptor.close();
        },
        asio::detached);
    // Returns as soon as both coroutines have ended; the ten seconds only bound a dial that hangs.
    ctx.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(dialled.has_value()) << "the dial did not end";
    ASSERT_FALSE(dialled->ok());
    const Error& err = dialled->error();
    // The kind is compared as well as the label, because a label can hide a wrong kind: kTlsSetup
    // and kTlsHandshake both give kTls.
    EXPECT_EQ(err.kind, GetParam().kind) << err.text;
    EXPECT_EQ(dialFailureOf(err), GetParam().reason) << err.text;
}

// A handshake that runs out of time counts as a time-out, not as a TLS failure: HandshakeTimesOut
// expects kTimedOut and kTimeout although the TCP connect had succeeded.
INSTANTIATE_TEST_SUITE_P(
    Loopback, DialErrorKind,
    ::testing::Values(DialCase{"Refused", Backend::kRefusing, ErrorKind::kRefused, DialFailure::kRefused},
                      DialCase{"TimeUp", Backend::kTimeUp, ErrorKind::kTimedOut, DialFailure::kTimeout},
                      DialCase{"BadAddress", Backend::kBadAddress, ErrorKind::kOther, DialFailure::kOther},
                      DialCase{"HandshakeFails", Backend::kHangsUpTLS, ErrorKind::kTlsHandshake, DialFailure::kTls},
                      DialCase{"HandshakeTimesOut", Backend::kSilentTLS, ErrorKind::kTimedOut, DialFailure::kTimeout},
                      DialCase{"NoServerName", Backend::kNoNameTLS, ErrorKind::kTlsSetup, DialFailure::kTls}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

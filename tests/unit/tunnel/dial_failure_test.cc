/*
 * Checks that dialFailureOf sorts a failed dial into a reason by looking at its error text alone.
 * The wording of dial errors is therefore part of the contract: changing a message elsewhere can
 * change the reason reported.
 */
#include "tunnel/dial_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrolan {
namespace {

struct DialCase {
    const char* name;
    const char* text;
    DialFailure reason;
};

class DialFailureReason : public ::testing::TestWithParam<DialCase> {};

// The texts are those dialBackend and the TLS dial return.
TEST_P(DialFailureReason, ComesFromTheDialsText) {
    EXPECT_EQ(dialFailureOf(Error(GetParam().text)), GetParam().reason);
}

// A timeout is recognised in two wordings, "i/o timeout" and the system's "Connection timed out",
// even though the latter follows "connect:". An empty address list counts as a lookup failure. The
// pin message lacks the "tls:" prefix and still has to map to kTls, while an unreachable network
// or a malformed address falls to kOther.
INSTANTIATE_TEST_SUITE_P(
    Texts, DialFailureReason,
    ::testing::Values(
        DialCase{"Refused", "dial tcp 127.0.0.1:1: connect: Connection refused", DialFailure::kRefused},
        DialCase{"RefusedIPv6", "dial tcp [::1]:1: connect: Connection refused", DialFailure::kRefused},
        DialCase{"TimeOut", "dial tcp 10.0.0.1:80: i/o timeout", DialFailure::kTimeout},
        DialCase{"SystemTimeOut", "dial tcp 10.0.0.1:80: connect: Connection timed out", DialFailure::kTimeout},
        DialCase{"Lookup", "dial tcp nowhere.invalid:80: lookup nowhere.invalid: Host not found (authoritative)",
                 DialFailure::kLookup},
        DialCase{"NoAddresses", "dial tcp h:80: no addresses", DialFailure::kLookup},
        DialCase{"Unreachable", "dial tcp 10.0.0.1:80: connect: Network is unreachable", DialFailure::kOther},
        DialCase{"BadAddress", "dial tcp [x:80: missing ']' in address", DialFailure::kOther},
        DialCase{"Verify", "tls: failed to verify certificate: unable to get local issuer certificate",
                 DialFailure::kTls},
        DialCase{"Pin", "Failed to verify server certificate", DialFailure::kTls}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

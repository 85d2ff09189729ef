/*
 * Checks which addresses a network holds and which texts are refused as a network, from two tables
 * of cases. For the first, both the network and the address go through parseIpNetwork, and
 * networkHolds compares the results, so IPv4, IPv6 and IPv4-mapped forms meet in one
 * representation. For the second, parsing must fail with exactly the reason given.
 */
#include "config/ip_networks.h"

#include <gtest/gtest.h>

#include <string>

namespace vextrolan {
namespace {

// The address as the networks compare it: a network of one, parsed by the code under test.
IpBytes addressOf(const std::string& text) {
    // A text without a prefix length is a network of a single address, so its bytes already have
    // the form networkHolds expects. This function returns a value, so it cannot use ASSERT: a bad
    // text is recorded as a failure and empty bytes are returned.
    Result<IpNetwork> one = parseIpNetwork(text);
    EXPECT_TRUE(one) << text;
    return one ? one->bytes : IpBytes{};
}

struct HoldCase {
    const char* network;
    const char* address;
    bool holds;
};

class NetworkHolds : public ::testing::TestWithParam<HoldCase> {};

TEST_P(NetworkHolds, AsTheNetworkSays) {
    const HoldCase& c = GetParam();
    Result<IpNetwork> network = parseIpNetwork(c.network);
    ASSERT_TRUE(network) << network.error().text;
    EXPECT_EQ(networkHolds(*network, addressOf(c.address)), c.holds) << c.network << " " << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    IpNetworks, NetworkHolds,
    ::testing::Values(HoldCase{"10.0.0.0/8", "10.255.1.2", true}, HoldCase{"10.0.0.0/8", "11.0.0.0", false},
                      HoldCase{"10.0.0.0/8", "9.255.255.255", false},
                      // An IPv4 client of a dual-stack listener arrives IPv4-mapped.
                      HoldCase{"10.0.0.0/8", "::ffff:10.1.2.3", true}, HoldCase{"192.0.2.7", "::ffff:192.0.2.7", true},
                      HoldCase{"192.0.2.7", "192.0.2.8", false}, HoldCase{"192.0.2.7/32", "192.0.2.7", true},
                      HoldCase{"172.16.0.0/12", "172.31.255.255", true}, HoldCase{"172.16.0.0/12", "172.32.0.0", false},
                      // /0 of IPv4 is every IPv4 address and no IPv6 one.
                      HoldCase{"0.0.0.0/0", "203.0.113.9", true}, HoldCase{"0.0.0.0/0", "::1", false},
                      // The IPv4 address written in IPv6 is the same address; "::" is not IPv4 0.0.0.0.
                      HoldCase{"::ffff:127.0.0.0/104", "127.0.0.1", true}, HoldCase{"::/0", "2001:db8::1", true},
                      HoldCase{"::/0", "127.0.0.1", true}, HoldCase{"::/96", "0.0.0.1", false},
                      HoldCase{"2001:db8::/32", "2001:db8:ffff::1", true},
                      HoldCase{"2001:db8::/32", "2001:db9::", false},
                      HoldCase{"2001:db8::/33", "2001:db8:8000::", false}, HoldCase{"::1", "::1", true},
                      HoldCase{"::1/128", "::2", false}, HoldCase{"::1", "127.0.0.1", false},
                      HoldCase{"fe80::/10", "febf::1", true}, HoldCase{"fe80::/10", "fec0::1", false}));

struct BadCase {
    const char* text;
    const char* error;
};

class BadNetwork : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadNetwork, IsRefusedWithItsReason) {
    Result<IpNetwork> got = parseIpNetwork(GetParam().text);
    ASSERT_FALSE(got) << GetParam().text;
    EXPECT_EQ(got.error().text, GetParam().error);
}

constexpr const char* kNotAddress = "not an IPv4 or IPv6 address";

INSTANTIATE_TEST_SUITE_P(
    IpNetworks, BadNetwork,
    ::testing::Values(BadCase{"", kNotAddress}, BadCase{"localhost", kNotAddress}, BadCase{"10.0.0", kNotAddress},
                      BadCase{"256.0.0.1", kNotAddress}, BadCase{" 10.0.0.1", kNotAddress},
                      BadCase{"[::1]", kNotAddress}, BadCase{"fe80::1%eth0", kNotAddress}, BadCase{"/8", kNotAddress},
                      BadCase{"10.0.0.0/33", "the prefix length must be 0 to 32"},
                      BadCase{"10.0.0.0/", "the prefix length must be 0 to 32"},
                      BadCase{"10.0.0.0/-1", "the prefix length must be 0 to 32"},
                      BadCase{"10.0.0.0/+8", "the prefix length must be 0 to 32"},
                      BadCase{"10.0.0.0/8/8", "the prefix length must be 0 to 32"},
                      BadCase{"10.0.0.0/8 ", "the prefix length must be 0 to 32"},
                      BadCase{"2001:db8::/129", "the prefix length must be 0 to 128"},
                      BadCase{"::/1000", "the prefix length must be 0 to 128"},
                      BadCase{"10.0.0.1/8", "bits are set past the prefix length; the network is 10.0.0.0/8"},
                      BadCase{"1.0.0.0/0", "bits are set past the prefix length; the network is 0.0.0.0/0"},
                      BadCase{"192.0.2.129/25", "bits are set past the prefix length; the network is 192.0.2.128/25"},
                      BadCase{"2001:db8::1/32", "bits are set past the prefix length; the network is 2001:db8::/32"},
                      BadCase{"::1/127", "bits are set past the prefix length; the network is ::/127"}));

}  // namespace
}  // namespace vextrolan

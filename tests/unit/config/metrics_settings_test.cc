/*
 * Checks how metricsEndpoint turns the "metrics" setting into an endpoint: no setting gives a
 * success holding nothing, a port from 1 to 65535 gives host and port, and another port gives an
 * error. Some tests build the Config directly, others read and write it as JSON to show that an
 * absent address stays apart from an empty one.
 */
#include "config/metrics_settings.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

Config withMetrics(std::optional<std::string> addr, std::int64_t port) {
    Config c;
    c.Metrics.value = MetricsListen{{std::move(addr)}, port};
    return c;
}

TEST(MetricsSettings, AbsentKeyMeansNoEndpoint) {
    Result<std::optional<MetricsEndpoint>> got = metricsEndpoint(Config{});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

TEST(MetricsSettings, PortsOfTheWholeRangeAndAnyAddress) {
    for (std::int64_t port : {1, 9100, 65535}) {
        Result<std::optional<MetricsEndpoint>> got = metricsEndpoint(withMetrics("::1", port));
        ASSERT_TRUE(got);
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->port, port);
        EXPECT_EQ((*got)->host, "::1");
    }
}

// No "address" is the loopback addresses, which the endpoint tells from "" (every address).
TEST(MetricsSettings, AbsentAddressIsToldFromEmpty) {
    for (const char* text : {R"({"metrics": {"port": 9100}})", R"({"metrics": {"address": null, "port": 9100}})",
                             R"({"metrics": {"address": "", "port": 9100}})"}) {
        Config read;
        ASSERT_FALSE(decodeJson(text, read)) << text;
        Result<std::optional<MetricsEndpoint>> got = metricsEndpoint(read);
        ASSERT_TRUE(got && got->has_value()) << text;
        // Only the third text has two quotation marks in a row, so this picks out the case with an
        // empty address.
        const bool empty = std::string_view(text).find(R"("")") != std::string_view::npos;
        EXPECT_EQ((*got)->host, empty ? std::optional<std::string>("") : std::nullopt) << text;
        // The hand-over writes what was read, so the background copy listens where this one would.
        EXPECT_EQ(encodeJson(read, ""),
                  empty ? R"({"user":"","group":"","tunnels":null,"metrics":{"address":"","port":9100}})"
                        : R"({"user":"","group":"","tunnels":null,"metrics":{"port":9100}})");
    }
}

TEST(MetricsSettings, PortOutsideTheRangeIsNamed) {
    // 1 << 40 does not fit in 32 bits, where it would turn into 0. The message must show the full
    // number, so the port has to be checked at its full width.
    for (std::int64_t port : {0LL, -1LL, 65536LL, 1LL << 40}) {
        Result<std::optional<MetricsEndpoint>> got = metricsEndpoint(withMetrics("", port));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "\"metrics\" port must be 1 to 65535, not " + std::to_string(port));
    }
}

TEST(MetricsSettings, KeyIsWrittenOnlyWhenSet) {
    Config c;
    EXPECT_EQ(encodeJson(c, "").find("metrics"), std::string::npos);
    Config read;
    ASSERT_FALSE(decodeJson(R"({"Metrics": {"ADDRESS": "127.0.0.1", "port": 9100}})", read));
    EXPECT_EQ(encodeJson(read, ""),
              R"({"user":"","group":"","tunnels":null,"metrics":{"address":"127.0.0.1","port":9100}})");
    // A null leaves the setting absent, the same as leaving out the key.
    Config nulled;
    ASSERT_FALSE(decodeJson(R"({"metrics": null})", nulled));
    EXPECT_FALSE(nulled.Metrics);
}

}  // namespace
}  // namespace vextrolan

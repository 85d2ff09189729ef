/*
 * Checks how a listener's and a connector's settings turn into TunnelLimits. listenLimits works
 * out the accepting side first; connectLimits takes that result and adds the idle timeout and the
 * PROXY version to send. Settings are optional, so the tests separate a value left unset, which
 * may get a default, from an explicit 0, false or empty list. proxySources checks the source list
 * and can also report which entry is bad.
 */
#include "config/tunnel_limits.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

TCPListen tlsListen() {
    TCPListen l;
    // One pair, even an empty one, is enough for listenLimits to treat the listener as TLS and
    // give it the default handshake timeout.
    l.Certs = std::vector<CertKeyPair>{CertKeyPair{}};
    return l;
}

TEST(TunnelLimits, DefaultsDependOnTheListenerKind) {
    Result<TunnelLimits> plain = listenLimits(TCPListen{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->handshake_timeout.count(), 0);
    EXPECT_EQ(plain->max_connections, 0);
    EXPECT_FALSE(plain->accept_proxy);
    Result<TunnelLimits> tls = listenLimits(tlsListen());
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->handshake_timeout, kDefaultHandshakeTimeout);
    TCPListen unlimited = tlsListen();
    // An explicit 0 turns the timeout off; the default replaces an unset value, not a zero.
    unlimited.HandshakeTimeout.value = 0;
    EXPECT_EQ(listenLimits(unlimited)->handshake_timeout.count(), 0);
    // A client that never sends its PROXY header is timed like one that never ends its handshake.
    for (TCPListen proxy : {TCPListen{}, tlsListen()}) {
        proxy.ProxyProtocol.value = true;
        EXPECT_EQ(listenLimits(proxy)->handshake_timeout, kDefaultHandshakeTimeout);
        EXPECT_FALSE(listenLimits(proxy)->proxy_sources);
        proxy.HandshakeTimeout.value = 0;
        EXPECT_EQ(listenLimits(proxy)->handshake_timeout.count(), 0);
    }
    TCPListen no_proxy;
    // A false here has the same effect as no value: a plain listener still gets no handshake
    // timeout.
    no_proxy.ProxyProtocol.value = false;
    EXPECT_EQ(listenLimits(no_proxy)->handshake_timeout.count(), 0);
    // The listener's limits are the base, so its handshake timeout must still be there in the
    // result.
    Result<TunnelLimits> connect = connectLimits(TCPConnect{}, *tls);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->idle_timeout.count(), 0);
    EXPECT_EQ(connect->send_proxy, ProxyVersion::kNone);
    EXPECT_EQ(connect->handshake_timeout, kDefaultHandshakeTimeout);
}

TEST(TunnelLimits, SetValuesAndProxyWordsInAnyCase) {
    TCPListen l;
    l.HandshakeTimeout.value = 5;
    l.MaxConnections.value = 100;
    l.ProxyProtocol.value = true;
    Result<TunnelLimits> got = listenLimits(l);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->handshake_timeout.count(), 5);
    EXPECT_EQ(got->max_connections, 100);
    EXPECT_TRUE(got->accept_proxy);
    for (const auto& [word, version] : {std::pair{"v1", ProxyVersion::kV1}, std::pair{"V2", ProxyVersion::kV2}}) {
        TCPConnect c;
        c.ProxyProtocol.value = word;
        c.IdleTimeout.value = 30;
        Result<TunnelLimits> both = connectLimits(c, *got);
        ASSERT_TRUE(both) << word;
        EXPECT_EQ(both->send_proxy, version);
        EXPECT_EQ(both->idle_timeout.count(), 30);
    }
}

TEST(TunnelLimits, InvalidValuesNameTheKey) {
    TCPListen negative;
    negative.HandshakeTimeout.value = -1;
    EXPECT_EQ(listenLimits(negative).error().text, "\"handshake-timeout\" must be 0 or more, not -1");
    TCPListen many;
    many.MaxConnections.value = -5;
    EXPECT_EQ(listenLimits(many).error().text, "\"max-connections\" must be 0 or more, not -5");
    TCPConnect idle;
    idle.IdleTimeout.value = -2;
    // Default limits are enough as the base, because the error comes from the connector's own
    // setting.
    EXPECT_EQ(connectLimits(idle, {}).error().text, "\"idle-timeout\" must be 0 or more, not -2");
    TCPConnect version;
    version.ProxyProtocol.value = "v3";
    EXPECT_EQ(connectLimits(version, {}).error().text, "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"v3\"");
}

TEST(TunnelLimits, ProxySourcesAreParsedOnceAndNameTheBadEntry) {
    TCPListen l;
    l.ProxyProtocol.value = true;
    l.ProxySources.value = std::vector<std::string>{"10.0.0.0/8", "::1"};
    Result<TunnelLimits> got = listenLimits(l);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_TRUE(got->proxy_sources);
    EXPECT_EQ(*got->proxy_sources, (std::vector<IpNetwork>{*parseIpNetwork("10.0.0.0/8"), *parseIpNetwork("::1")}));
    // An empty list trusts nobody, which is not the same as no list.
    l.ProxySources.value = std::vector<std::string>{};
    ASSERT_TRUE(listenLimits(l)->proxy_sources);
    EXPECT_TRUE(listenLimits(l)->proxy_sources->empty());

    // Entries 1 and 2, counted from 0, are both bad; the first of them is reported, with its index
    // in bad.
    l.ProxySources.value = std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/33", "nope"};
    std::optional<std::size_t> bad;
    EXPECT_EQ(proxySources(l, &bad).error().text,
              "\"proxy-sources\" entry \"10.0.0.0/33\": the prefix length must be 0 to 32");
    EXPECT_EQ(bad, 1u);
    // The index argument may be left out, and listenLimits gives the same message as proxySources.
    EXPECT_EQ(listenLimits(l).error().text, proxySources(l).error().text);

    // Without PROXY headers the list would restrict nothing, so it is refused rather than ignored.
    for (const Later<bool>& proxy : {Later<bool>{}, Later<bool>{false}}) {
        l.ProxyProtocol = proxy;
        l.ProxySources.value = std::vector<std::string>{"10.0.0.0/8"};
        // On the first pass bad still holds 1 from the call above; cleared here, it shows that a
        // refusal of the whole list names no entry.
        bad.reset();
        EXPECT_EQ(proxySources(l, &bad).error().text, "\"proxy-sources\" needs \"proxy-protocol\": true");
        EXPECT_FALSE(bad);
    }
}

}  // namespace
}  // namespace vextrolan

/*
 * Checks the warnings for certificates outside their validity dates, at a fixed time instead of
 * the clock's. The helpers make PEM texts that end before, start after or span that moment, and
 * the test puts them on the listen and connect sides of two tunnels. The common names tell the
 * certificates apart, so the expected list also fixes the order of the warnings.
 */
#include "config/certificate_texts.h"

#include <gtest/gtest.h>

#include "common/printf_format.h"
#include "support/dated_certificate.h"

namespace vextrolan {
namespace {

// 2023-11-14 22:13:20 UTC, so one kDay either way gives the 13th and the 15th in the expected
// texts.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kDay = 24 * 60 * 60;

std::string expired(const std::string& cn) { return testing_files::datedCertificatePem(cn, 0, kNow - kDay); }
std::string future(const std::string& cn) {
    return testing_files::datedCertificatePem(cn, kNow + kDay, kNow + 9 * kDay);
}
std::string current(const std::string& cn) { return testing_files::datedCertificatePem(cn, 0, kNow + kDay); }

std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(formatText(m.format, m.args));
    return out;
}

// Every certificate of a text counts (a chain after its leaf, several CAs in one file); the connect
// side's texts only when it dials with TLS, since only then does the start load and use them.
TEST(CertificateDateWarnings, EveryCertificateOfBothSidesInOrder) {
    Config config;
    Tunnel plain;
    plain.Listen.Addr = "a";
    plain.Listen.Port = 1;
    CertKeyPair own;
    own.CertFile = "own.pem";
    own.CertPem = current("ok") + expired("chain");
    plain.Listen.Certs = std::vector<CertKeyPair>{own};
    plain.Listen.CADatas = std::vector<CertItem>{{"ca.pem", future("ca1") + current("ca2") + expired("ca3")}};
    plain.Connect.Addr = "b";
    plain.Connect.Port = 2;
    plain.Connect.CADatas = std::vector<CertItem>{{"unused.pem", expired("unused")}};
    // The copy brings along the connect side with its expired CA; ConnectTLS below makes that CA
    // count, so "unused" is reported for this tunnel and not for the plain one.
    Tunnel tls = plain;
    // Clears the copied listen side; otherwise chain, ca1 and ca3 would be reported a second time
    // under c:3.
    tls.Listen = TCPListen{};
    tls.Listen.Addr = "c";
    tls.Listen.Port = 3;
    tls.Connect.ConnectTLS = true;
    CertKeyPair client;
    client.CertFile = "client.pem";
    client.CertPem = future("client");
    tls.Connect.Certs = std::vector<CertKeyPair>{client};
    config.Tunnels = std::vector<Tunnel>{plain, tls};

    EXPECT_EQ(texts(certificateDateWarnings(config, kNow)),
              (std::vector<std::string>{
                  "Certificate CN=chain of tunnel <a:1 -> b:2> expired on 2023-11-13 22:13:20 UTC.",
                  "Certificate CN=ca1 of tunnel <a:1 -> b:2> is not valid before 2023-11-15 22:13:20 UTC.",
                  "Certificate CN=ca3 of tunnel <a:1 -> b:2> expired on 2023-11-13 22:13:20 UTC.",
                  "Certificate CN=client of tunnel <c:3 -> b:2> is not valid before 2023-11-15 22:13:20 UTC.",
                  "Certificate CN=unused of tunnel <c:3 -> b:2> expired on 2023-11-13 22:13:20 UTC.",
              }));
    EXPECT_TRUE(certificateDateWarnings(Config{}, kNow).empty());
}

}  // namespace
}  // namespace vextrolan

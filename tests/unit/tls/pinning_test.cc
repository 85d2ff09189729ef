#include "tls/pinning.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

// Stand-in DER strings: the pin compares bytes only, so any bytes serve.
const std::string kLeaf = "leaf-der-bytes";
const std::string kInter = "intermediate-der";
const std::string kRoot = "root-der-bytes!";
const std::string kOther = "unrelated-der";

std::string pemBlock(const std::string& type, const std::string& body, int line_len = 64,
                     const std::string& headers = "") {
    // Base64 gives 4 characters for every 3 bytes begun: the 14 bytes of kLeaf give 4 * 5 = 20.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    std::string b64(4 * ((body.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(body.data()),
                    static_cast<int>(body.size()));
    // The headers go in as they are, so the caller must supply their line ends and the blank line
    // that closes them.
    std::string out = "-----BEGIN " + type + "-----\n" + headers;
    // With line_len 4 the 20 characters of kLeaf become five lines. line_len must be positive, or
    // the loop would not advance.
    for (std::size_t i = 0; i < b64.size(); i += line_len) out += b64.substr(i, line_len) + "\n";
    return out + "-----END " + type + "-----\n";
}

std::vector<CertItem> items(std::initializer_list<std::string> texts) {
    std::vector<CertItem> out;
    for (const std::string& t : texts) out.push_back(CertItem{"ca.pem", t});
    return out;
}

struct PinCase {
    const char* name;
    std::vector<std::string> presented;
    std::vector<std::vector<std::string>> chains;
    std::vector<CertItem> cas;
    bool accepted;
};

class CheckPinned : public ::testing::TestWithParam<PinCase> {};

TEST_P(CheckPinned, CountsOnlyOwnAndChainedCertificates) {
    const PinCase& c = GetParam();
    Status got = checkPinned(c.presented, c.chains, pinnedBodies(c.cas), kServerPinFailure);
    if (c.accepted) {
        EXPECT_FALSE(got.has_value());
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->text, "Failed to verify server certificate");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CheckPinned,
    ::testing::Values(
        PinCase{"OwnCertificateMatches", {kLeaf}, {}, items({pemBlock("CERTIFICATE", kLeaf)}), true},
        PinCase{"IntermediateCountsInVerifiedChain",
                {kLeaf, kInter},
                {{kLeaf, kInter, kRoot}},
                items({pemBlock("CERTIFICATE", kInter)}),
                true},
        PinCase{"IntermediateWithoutVerifiedChainDoesNotCount",
                {kLeaf, kInter},
                {},
                items({pemBlock("CERTIFICATE", kInter)}),
                false},
        PinCase{"CertificateBeyondChainDoesNotCount",
                {kLeaf, kInter, kOther},
                {{kLeaf, kInter, kRoot}},
                items({pemBlock("CERTIFICATE", kOther)}),
                false},
        PinCase{"RootNotPresentedDoesNotCount",
                {kLeaf, kInter},
                {{kLeaf, kInter, kRoot}},
                items({pemBlock("CERTIFICATE", kRoot)}),
                false},
        PinCase{"ReencodedLineLengthsStillMatch",
                {kLeaf},
                {},
                items({pemBlock("CERTIFICATE", kOther) + "junk between\n" + pemBlock("CERTIFICATE", kLeaf, 4)}),
                true},
        PinCase{"BlocksOfAnyTypeAndHeadersCompared",
                {kLeaf},
                {},
                items({pemBlock("X509 CRL", kOther), pemBlock("TRUSTED THING", kLeaf, 64, "Proc-Type: 4,X\n\n")}),
                true},
        PinCase{"KeyBlockNeverMatchesOtherBytes", {kLeaf}, {}, items({pemBlock("PRIVATE KEY", kOther)}), false},
        PinCase{"NothingPresented", {}, {}, items({pemBlock("CERTIFICATE", kLeaf)}), false},
        PinCase{"NoBlocks", {kLeaf}, {}, items({"no pem here"}), false}, PinCase{"EmptyList", {kLeaf}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinningVerifier, CarriesTheSideText) {
    PeerVerifier v = pinningVerifier(items({pemBlock("CERTIFICATE", kRoot)}), kClientPinFailure);
    // No chain is given in either call, so the result rests on the peer's own certificate: kLeaf
    // differs from the pinned root, kRoot equals it.
    Status got = v({kLeaf}, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "Failed to verify client certificate");
    EXPECT_FALSE(v({kRoot}, {}).has_value());
}

}  // namespace
}  // namespace vextrolan

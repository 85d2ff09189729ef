#include "x509/pem_blocks.h"

#include <gtest/gtest.h>

#include "support/openssl_files.h"

namespace vextrolan {
namespace {

using testing_files::fileText;

TEST(PemScanner, GivesTypeHeadersAndDecodedBodyWithoutDecrypting) {
    std::vector<PemBlock> blocks = decodePemBlocks(fileText("rsa-aes128.key"));
    ASSERT_EQ(blocks.size(), 1u);
    const PemBlock& b = blocks[0];
    EXPECT_EQ(b.type, "RSA PRIVATE KEY");
    ASSERT_EQ(b.headers.size(), 2u);
    EXPECT_EQ(b.headers[0].name, "Proc-Type");
    EXPECT_EQ(b.headers[0].value, "4,ENCRYPTED");
    ASSERT_NE(b.header("DEK-Info"), nullptr);
    EXPECT_EQ(b.header("DEK-Info")->substr(0, 12), "AES-128-CBC,");
    EXPECT_EQ(b.header("dek-info"), nullptr);
    EXPECT_EQ(b.body.size() % 16, 0u);
    EXPECT_NE(b.body.substr(0, 2), std::string("\x30\x82", 2));  // still ciphertext
}

TEST(PemScanner, PassesOverBrokenBlocksAndGoesOn) {
    std::string text =
        "junk before\n"
        "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n"
        "-----BEGIN A-----\nAAAA\n-----END B-----\n"
        "-----BEGIN X-----\nAQID\n-----END X-----\n"
        "junk between\n" +
        fileText("ca.pem") + "junk after";
    std::vector<PemBlock> blocks = decodePemBlocks(text);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].type, "X");
    EXPECT_EQ(blocks[0].body, std::string("\x01\x02\x03"));
    EXPECT_TRUE(blocks[0].headers.empty());
    EXPECT_EQ(blocks[1].type, "CERTIFICATE");
    EXPECT_TRUE(decodePemBlocks("no blocks at all").empty());
    EXPECT_TRUE(decodePemBlocks("").empty());
}

TEST(PemEncoding, WritesHeadersAndBlankLineAndReadsBackTheSame) {
    PemBlock in{
        "EC PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC,00FF"}}, std::string(100, '\x5a')};
    std::string text = encodePem(in);
    const std::string head = "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00FF\n\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - 29), "-----END EC PRIVATE KEY-----\n");
    std::vector<PemBlock> out = decodePemBlocks(text);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, in.type);
    EXPECT_EQ(out[0].body, in.body);
    ASSERT_EQ(out[0].headers.size(), 2u);
    EXPECT_EQ(out[0].headers[1].name, "DEK-Info");
    EXPECT_EQ(out[0].headers[1].value, "AES-256-CBC,00FF");
}

}  // namespace
}  // namespace vextrolan

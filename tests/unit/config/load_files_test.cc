#include "config/load_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/locate.h"
#include "config/model.h"
#include "support/openssl_files.h"
#include "x509/ca_pool.h"
#include "x509/key_pair.h"

namespace vextrolan {
namespace {

using testing_files::fileText;

// What loading leaves in the configuration for the tunnel engine and the background copy.
class LoadedConfig : public ::testing::Test {
protected:
    void SetUp() override {
        fileText("ec.pem");
        fileText("ec-aes256.key");
        fileText("ca.pem");
        base_ = testing_files::Folder::get().path("");
        base_.pop_back();
        // Relative names resolve against the folder of this path, and the detour through sub must
        // not show: "./ec-aes256.key" has to come out as base_ + "/ec-aes256.key".
        configPath = base_ + "/sub/../config.json";
    }
    void TearDown() override { globalConfig = Config(); }

    std::string base_;
};

TEST_F(LoadedConfig, StoresResolvedNamesTextsAndNormalisedWords) {
    Tunnel t;
    t.Listen.ClientAuth = "  REQUEST\t";
    t.Listen.ClientVerify = " Cert ";
    t.Listen.Certs = std::vector<CertKeyPair>{{" ec.pem ", "./ec-aes256.key", "", "", "secret", nullptr}};
    t.Connect.ServerVerify = " SKIP ";
    // The backend side without TLS is left as written, files that do not exist included.
    t.Connect.Certs = std::vector<CertKeyPair>{{"gone.pem", "gone.key", "", "", "", nullptr}};
    t.Connect.CACerts = std::vector<std::string>{"gone-ca.pem"};
    globalConfig.Tunnels = std::vector<Tunnel>{t};

    loadFiles();

    const Tunnel& got = globalConfig.Tunnels->front();
    EXPECT_EQ(got.Listen.ClientAuth, "request");
    EXPECT_EQ(got.Listen.ClientVerify, "cert");
    EXPECT_EQ(got.Connect.ServerVerify, "skip");
    const CertKeyPair& pair = got.Listen.Certs->front();
    EXPECT_EQ(pair.CertFile, base_ + "/ec.pem");
    EXPECT_EQ(pair.KeyFile, base_ + "/ec-aes256.key");
    EXPECT_EQ(pair.CertPem, fileText("ec.pem"));
    EXPECT_EQ(pair.KeyPem, fileText("ec-aes256.key"));
    // The pair is kept as decoded, so the tunnels do not decode it again.
    ASSERT_TRUE(pair.Decoded);
    // X509_cmp returns 0 for equal certificates.
    EXPECT_EQ(X509_cmp(pair.Decoded->leaf(), parseCACertificates(fileText("ec.pem")).front().get()), 0);
    ASSERT_TRUE(got.Listen.CADatas.has_value()) << "the listener's CA texts are always a present list";
    EXPECT_TRUE(got.Listen.CADatas->empty());
    EXPECT_EQ(got.Connect.Certs->front().CertFile, "gone.pem");
    EXPECT_EQ(got.Connect.CACerts->front(), "gone-ca.pem");
    // Without TLS the backend side gets no list at all, while the listener above gets an empty
    // one.
    EXPECT_FALSE(got.Connect.CADatas.has_value());
}

TEST_F(LoadedConfig, KeepsCATextsInOrderAndTheTypedPassPhrase) {
    Tunnel t;
    t.Connect.ConnectTLS = true;
    t.Connect.Certs = std::vector<CertKeyPair>{{base_ + "/ec.pem", "ec-aes256.key", "", "", "", nullptr}};
    t.Connect.CACerts = std::vector<std::string>{"ca.pem", "  " + base_ + "/ec.pem  "};
    globalConfig.Tunnels = std::vector<Tunnel>{t};

    // Keeps the real standard input so it can be put back after the pipe has taken its place.
    int saved = ::dup(0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The 11 bytes are two answers: "bad" is refused and "secret" opens the key. They fit in the
    // pipe's buffer, so the write does not wait for a reader. With the write end closed next, a
    // further prompt would meet end of input instead of hanging.
    ASSERT_EQ(::write(p[1], "bad\nsecret\n", 11), 11);
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
    int saved_err = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);  // the prompts
    ::close(null);
    loadFiles();
    ::dup2(saved_err, 2);
    ::close(saved_err);
    ::dup2(saved, 0);
    ::close(saved);

    const TCPConnect& c = globalConfig.Tunnels->front().Connect;
    EXPECT_EQ(c.Certs->front().Passphrase, "secret");
    ASSERT_TRUE(c.Certs->front().Decoded) << "decoded with the typed pass phrase and kept";
    EXPECT_EQ(X509_cmp(c.Certs->front().Decoded->leaf(), parseCACertificates(fileText("ec.pem")).front().get()), 0);
    ASSERT_TRUE(c.CADatas.has_value());
    ASSERT_EQ(c.CADatas->size(), 2u);
    EXPECT_EQ(c.CADatas->at(0).CertFile, base_ + "/ca.pem");
    EXPECT_EQ(c.CADatas->at(0).CertPem, fileText("ca.pem"));
    EXPECT_EQ(c.CADatas->at(1).CertFile, base_ + "/ec.pem");
    // The name list itself is rewritten too, with the blanks around the name gone.
    EXPECT_EQ((*c.CACerts)[1], base_ + "/ec.pem");
}

// The background copy's pairs come from the hand-over file undecoded: each one the tunnels use is
// decoded before they start, or keeps why it did not decode, and then no pass phrase is left.
TEST_F(LoadedConfig, DecodedPairsOrTheirErrorsAreKeptAndEveryPassPhraseGoes) {
    const CertKeyPair right{"ec.pem", "ec-aes256.key", fileText("ec.pem"), fileText("ec-aes256.key"),
                            "secret", nullptr};
    CertKeyPair wrong = right;
    wrong.Passphrase = "not the one";
    const Result<KeyPair> refused = X509KeyPair(wrong.CertPem, wrong.KeyPem, wrong.Passphrase);
    ASSERT_FALSE(refused.ok());
    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{right, wrong};
    // Not used while the backend is reached without TLS: left undecoded, but its pass phrase goes too.
    t.Connect.Certs = std::vector<CertKeyPair>{right};
    Config c;
    c.Tunnels = std::vector<Tunnel>{t};

    decodeKeyPairs(c);
    forgetPassphrases(c);

    const std::vector<CertKeyPair>& listen = *c.Tunnels->front().Listen.Certs;
    ASSERT_TRUE(listen[0].Decoded);
    EXPECT_EQ(X509_cmp(listen[0].Decoded->leaf(), parseCACertificates(fileText("ec.pem")).front().get()), 0);
    EXPECT_FALSE(listen[0].DecodeError);
    EXPECT_FALSE(listen[1].Decoded);
    EXPECT_EQ(listen[1].DecodeError, refused.error());
    const CertKeyPair& unused = c.Tunnels->front().Connect.Certs->front();
    EXPECT_FALSE(unused.Decoded || unused.DecodeError);
    for (const CertKeyPair* p : {&listen[0], &listen[1], &unused}) EXPECT_EQ(p->Passphrase, "");
}

}  // namespace
}  // namespace vextrolan

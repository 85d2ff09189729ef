// The check places a problem of loading a tunnel's files by the side and the file the loader says it
// is about, and leaves a key unchecked by the kind of its error: nothing is read from the texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check/config_check.h"
#include "check/source_lines.h"
#include "config/load_files.h"
#include "config/model.h"
#include "support/openssl_files.h"

namespace vextrolan {
namespace {

struct Located {
    std::string side;
    std::string file;
    ErrorKind kind;
    std::string where;  // the file's name without its folder, ":" and the line
    bool operator==(const Located&) const = default;
};

void PrintTo(const Located& l, std::ostream* os) {
    *os << l.side << " \"" << l.file << "\" kind " << static_cast<int>(l.kind) << " at " << l.where;
}

class LoadProblemPlace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/load-problem-place-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The loader's files: an encrypted key, and a key file that holds no certificate.
        testing_files::fileText("ec.pem");
        testing_files::fileText("ec-aes256.key");
        testing_files::fileText("ec.key");
        base_ = std::filesystem::path(testing_files::Folder::get().path("ec.key")).parent_path().string();
    }
    void TearDown() override {
        setPassphraseSource({});
        std::filesystem::remove_all(dir_);
    }

    // "{base}" in the text stands for the folder of the loader's files.
    void write(const std::string& name, std::string text) {
        for (std::size_t at; (at = text.find("{base}")) != std::string::npos;) text.replace(at, 6, base_);
        std::ofstream(dir_ / name) << text;
    }

    std::filesystem::path dir_;
    std::string base_;
};

// The listener and the backend both name the same CA file that holds no certificate, the listener by
// its full name, so the two messages read alike and the longer name is in both; each belongs to the
// line of its own side, in the included file where the tunnel is written.
TEST_F(LoadProblemPlace, EachProblemIsAtItsOwnSidesFileInTheIncludedFile) {
    write("main.json", "{\n  \"tunnels\": [\n%tunnel.json\n  ]\n}\n");
    write("tunnel.json",
          "{ \"listen\": { \"port\": 1,\n"                                              // 1
          "    \"certs\": [ { \"cert\": \"ec.pem\", \"key\": \"ec-aes256.key\" } ],\n"  // 2
          "    \"ca-certs\": [ \"{base}/ec.key\" ] },\n"                                // 3
          "  \"connect\": { \"port\": 2, \"tls\": true,\n"                              // 4
          "    \"certs\": [ { \"cert\": \"\", \"key\": \"./ec.key\" } ],\n"             // 5
          "    \"ca-certs\": [ \"ec.key\" ] } }\n");                                    // 6
    SourceLines lines = SourceLines::read((dir_ / "main.json").string(), 1);

    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{{"ec.pem", "ec-aes256.key", "", "", "", nullptr}};
    t.Listen.CACerts = std::vector<std::string>{base_ + "/ec.key"};
    t.Connect.ConnectTLS = true;
    t.Connect.Certs = std::vector<CertKeyPair>{{"", "./ec.key", "", "", "", nullptr}};
    t.Connect.CACerts = std::vector<std::string>{"ec.key"};
    // Nobody can be asked for the encrypted key's pass phrase.
    setPassphraseSource([](std::string_view) -> Result<std::string> { return Error("no terminal"); });

    std::vector<LoadProblem> problems;
    const ReloadLoading loading{base_, &problems, {}};
    EXPECT_FALSE(reloadTunnelFiles(t, 0, loading));

    std::vector<Located> got;
    for (const LoadProblem& p : problems) {
        const SourcePlace at = loadProblemPlace(lines, 0, p);
        got.push_back({p.side, p.file, p.message.error ? p.message.error->kind : ErrorKind::kOther,
                       std::filesystem::path(at.file).filename().string() + ":" + std::to_string(at.line)});
    }
    const std::vector<Located> expected{
        {"listen", "ec.pem", ErrorKind::kPassphrase, "tunnel.json:2"},
        {"listen", base_ + "/ec.key", ErrorKind::kOther, "tunnel.json:3"},
        {"connect", "", ErrorKind::kOther, "tunnel.json:4"},  // the certificate file is required
        {"connect", "", ErrorKind::kOther, "tunnel.json:4"},  // so its pair does not load
        {"connect", "ec.key", ErrorKind::kOther, "tunnel.json:6"},
    };
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vextrolan

#include "x509/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/openssl_files.h"

namespace vextrolan {
namespace {

using testing_files::fileText;

X509Ptr certFrom(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr keyFromDer(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// OpenSSL's own padding check on the same cipher and key, the judge of whether a given pass phrase
// leaves a valid block filler (about 1 in 256 wrong ones do).
bool libraryAcceptsFiller(const PemBlock& block, const std::string& pass) {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    const std::string& dek = *block.header("DEK-Info");
    std::string name = dek.substr(0, dek.find(','));
    std::string hex = dek.substr(dek.find(',') + 1);
    std::vector<unsigned char> iv;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) iv.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    EvpCipherPtr cipher(EVP_CIPHER_fetch(ctx, name.c_str(), nullptr));
    EvpMdPtr md5(EVP_MD_fetch(ctx, "MD5", nullptr));
    unsigned char key[EVP_MAX_KEY_LENGTH];
    EVP_BytesToKey(cipher.get(), md5.get(), iv.data(), reinterpret_cast<const unsigned char*>(pass.c_str()),
                   static_cast<int>(pass.size()), 1, key, nullptr);
    EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(block.body.size() + 32);
    int n = 0;
    EVP_DecryptInit_ex2(c.get(), cipher.get(), key, iv.data(), nullptr);
    EVP_DecryptUpdate(c.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(block.body.data()),
                      static_cast<int>(block.body.size()));
    bool ok = EVP_DecryptFinal_ex(c.get(), out.data() + n, &n) == 1;
    ERR_clear_error();
    return ok;
}

struct CipherCase {
    const char* name;
    const char* dek_name;
    const char* key_file;
    const char* cert_file;
    const char* der_file;
};

void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.name; }

class EncryptedKey : public ::testing::TestWithParam<CipherCase> {
protected:
    void SetUp() override {
        const std::string& text = fileText(GetParam().key_file);
        ASSERT_NE(text.find(std::string("DEK-Info: ") + GetParam().dek_name + ","), std::string::npos) << text;
        std::vector<PemBlock> blocks = decodePemBlocks(text);
        ASSERT_EQ(blocks.size(), 1u);
        block_ = blocks.front();
    }
    PemBlock block_;
};

TEST_P(EncryptedKey, RightPassPhraseGivesTheKeyAndPairs) {
    const CipherCase& c = GetParam();
    Result<std::string> plain = decryptPemBlock(block_, "secret");
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(*plain, fileText(c.der_file));

    Result<KeyPair> pair = X509KeyPair(fileText(c.cert_file), fileText(c.key_file), "secret");
    ASSERT_TRUE(pair) << pair.error().text;
    EvpPkeyPtr expected = keyFromDer(fileText(c.der_file));
    EXPECT_EQ(EVP_PKEY_eq(pair->privateKey(), expected.get()), 1);
}

TEST_P(EncryptedKey, WrongOrEmptyPassPhraseNeverLoads) {
    const CipherCase& c = GetParam();
    int rejected_by_filler = 0;
    // The pass phrase is used as it is: neither case nor surrounding blanks are forgiven.
    for (std::string pass : {"", "wrong", "Secret", "secret ", " secret", "secret\n", "s"}) {
        Result<KeyPair> pair = X509KeyPair(fileText(c.cert_file), fileText(c.key_file), pass);
        ASSERT_FALSE(pair) << "loaded with '" << pass << "'";
        if (!libraryAcceptsFiller(block_, pass)) {
            ++rejected_by_filler;
            EXPECT_EQ(pair.error().text, kIncorrectPassword) << "pass phrase '" << pass << "'";
        } else {
            // A filler that happens to look right hands garbage to the key parser.
            EXPECT_EQ(pair.error().text, "tls: failed to parse private key") << "pass phrase '" << pass << "'";
        }
    }
    EXPECT_GT(rejected_by_filler, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, EncryptedKey,
    ::testing::Values(CipherCase{"RsaDes", "DES-CBC", "rsa-des.key", "rsa.pem", "rsa.der"},
                      CipherCase{"RsaDes3", "DES-EDE3-CBC", "rsa-des3.key", "rsa.pem", "rsa.der"},
                      CipherCase{"RsaAes128", "AES-128-CBC", "rsa-aes128.key", "rsa.pem", "rsa.der"},
                      CipherCase{"RsaAes192", "AES-192-CBC", "rsa-aes192.key", "rsa.pem", "rsa.der"},
                      CipherCase{"RsaAes256", "AES-256-CBC", "rsa-aes256.key", "rsa.pem", "rsa.der"},
                      CipherCase{"EcAes256", "AES-256-CBC", "ec-aes256.key", "ec.pem", "ec.der"}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged DEK-Info block, made from a good AES-128 key.
struct DamageCase {
    const char* name;
    std::function<void(PemBlock&)> damage;
    const char* error;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

void setDek(PemBlock& b, const std::string& value) {
    for (PemHeader& h : b.headers) {
        if (h.name == "DEK-Info") h.value = value;
    }
}

std::string ivOf(const PemBlock& b) {
    const std::string& dek = *b.header("DEK-Info");
    return dek.substr(dek.find(',') + 1);
}

class DamagedDekInfo : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedDekInfo, GivesItsOwnError) {
    std::vector<PemBlock> blocks = decodePemBlocks(fileText("rsa-aes128.key"));
    ASSERT_EQ(blocks.size(), 1u);
    GetParam().damage(blocks[0]);
    Result<KeyPair> pair = X509KeyPair(fileText("rsa.pem"), encodePem(blocks[0]), "secret");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DamagedDekInfo,
    ::testing::Values(
        DamageCase{"NoComma", [](PemBlock& b) { setDek(b, "AES-128-CBC"); }, "x509: malformed DEK-Info header"},
        DamageCase{"UnknownCipher", [](PemBlock& b) { setDek(b, "AES-128-CFB," + ivOf(b)); },
                   "x509: unknown encryption mode"},
        DamageCase{"CipherNameIsCaseSensitive", [](PemBlock& b) { setDek(b, "aes-128-cbc," + ivOf(b)); },
                   "x509: unknown encryption mode"},
        DamageCase{"ShortIv", [](PemBlock& b) { setDek(b, "AES-128-CBC," + ivOf(b).substr(2)); },
                   "x509: incorrect IV size"},
        DamageCase{"DesIvOfAesLength", [](PemBlock& b) { setDek(b, "DES-CBC," + ivOf(b)); }, "x509: incorrect IV size"},
        DamageCase{"IvNotHex", [](PemBlock& b) { setDek(b, "AES-128-CBC,G" + ivOf(b).substr(1)); },
                   "hex: invalid byte in IV: 0x47"},
        DamageCase{"IvOddLength", [](PemBlock& b) { setDek(b, "AES-128-CBC," + ivOf(b).substr(1)); },
                   "hex: odd length hex string"},
        DamageCase{"BodyNotWholeBlocks", [](PemBlock& b) { b.body.pop_back(); },
                   "x509: encrypted PEM data is not a multiple of the block size"},
        // The PEM codec refuses a block without body, so nothing is left to decrypt.
        DamageCase{"EmptyBody", [](PemBlock& b) { b.body.clear(); }, "tls: failed to find any PEM data in key input"},
        // Without DEK-Info nothing is decrypted, whatever Proc-Type says: the parser gets ciphertext.
        DamageCase{"ProcTypeWithoutDekInfo", [](PemBlock& b) { b.headers.pop_back(); },
                   "tls: failed to parse private key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecryptPemBlock, EmptyBodyIsNotBlamedOnThePassPhrase) {
    PemBlock block{"RSA PRIVATE KEY", {{"DEK-Info", "AES-128-CBC,00112233445566778899AABBCCDDEEFF"}}, ""};
    Result<std::string> plain = decryptPemBlock(block, "secret");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text, "x509: invalid padding");
}

struct PairCase {
    const char* name;
    std::vector<const char*> cert_files;  // concatenated
    std::vector<const char*> key_files;   // concatenated; a name in quotes is literal text
    const char* pass;
    const char* error;  // null: pairs
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

std::string joined(const std::vector<const char*>& parts) {
    std::string s;
    for (const char* p : parts) s += p[0] == '"' ? std::string(p + 1) : fileText(p);
    return s;
}

class Pairing : public ::testing::TestWithParam<PairCase> {};

TEST_P(Pairing, PairsOrFailsWithItsText) {
    const PairCase& c = GetParam();
    Result<KeyPair> pair = X509KeyPair(joined(c.cert_files), joined(c.key_files), c.pass);
    if (c.error == nullptr) {
        ASSERT_TRUE(pair) << pair.error().text;
        EXPECT_EQ(X509_check_private_key(pair->leaf(), pair->privateKey()), 1);
    } else {
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().text, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Pairing,
    ::testing::Values(
        PairCase{"Pkcs1Rsa", {"rsa.pem"}, {"rsa.key"}, "", nullptr},
        PairCase{"Pkcs8Rsa", {"rsa.pem"}, {"rsa-pk8.key"}, "", nullptr},
        PairCase{"Sec1Ec", {"ec.pem"}, {"ec.key"}, "", nullptr},
        PairCase{"Pkcs8Ec", {"ec.pem"}, {"ec-pk8.key"}, "", nullptr},
        PairCase{"PassPhraseOfPlainKeyIsIgnored", {"rsa.pem"}, {"rsa.key"}, "secret", nullptr},
        PairCase{"TextAroundBlocksIgnored",
                 {"\"junk\n", "rsa.pem", "\"junk\n"},
                 {"\"junk\n", "rsa.key", "\"junk"},
                 "",
                 nullptr},
        PairCase{"OnlyFirstKeyBlockCounts", {"rsa.pem"}, {"rsa.key", "ec.key"}, "", nullptr},
        PairCase{"OtherKeySameType", {"rsa.pem"}, {"other-rsa.key"}, "", "tls: private key does not match public key"},
        PairCase{"OtherKeyType", {"rsa.pem"}, {"ec.key"}, "", "tls: private key type does not match public key type"},
        PairCase{"FirstBlockNotAKey",
                 {"ec.pem"},
                 {"ec-params.key"},
                 "",
                 "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
                 "blocks of the following types: [EC PARAMETERS]"},
        PairCase{"CertificateAsKey",
                 {"rsa.pem"},
                 {"rsa.pem"},
                 "",
                 "tls: found a certificate rather than a key in the PEM for the private key"},
        PairCase{"NoKeyBlock", {"rsa.pem"}, {"\"no pem here\n"}, "", "tls: failed to find any PEM data in key input"},
        PairCase{"EncryptedPkcs8NotDecrypted",
                 {"rsa.pem"},
                 {"rsa-enc-pk8.key"},
                 "secret",
                 "tls: failed to parse private key"},
        PairCase{
            "NoCertificateBlock", {"\"\n"}, {"rsa.key"}, "", "tls: failed to find any PEM data in certificate input"},
        PairCase{"CertificateTextLooksExamined",
                 {"\"\n"},
                 {"\"\n"},
                 "",
                 "tls: failed to find any PEM data in certificate input"},
        PairCase{"InputsSwitched",
                 {"rsa.key"},
                 {"rsa.pem"},
                 "",
                 "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                 "inputs may have been switched"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyPairChain, KeepsTheOrderOfTheCertificateText) {
    Result<KeyPair> pair = X509KeyPair(fileText("leaf.pem") + fileText("ca.pem"), fileText("leaf.key"), "");
    ASSERT_TRUE(pair) << pair.error().text;
    std::vector<X509*> chain = pair->chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(X509_cmp(chain[0], certFrom(fileText("leaf.pem")).get()), 0);
    EXPECT_EQ(X509_cmp(chain[1], certFrom(fileText("ca.pem")).get()), 0);
    ASSERT_EQ(sk_X509_num(pair->extraChain()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(pair->extraChain(), 0), chain[1]), 0);

    // The key must belong to the first certificate of the text, not to any of them.
    Result<KeyPair> reversed = X509KeyPair(fileText("ca.pem") + fileText("leaf.pem"), fileText("leaf.key"), "");
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error().text, "tls: private key does not match public key");
}

TEST(KeyPairChain, InstallsIntoAnSslContextAndSurvivesCopies) {
    KeyPair copy = [] {
        Result<KeyPair> pair = X509KeyPair(fileText("leaf.pem") + fileText("ca.pem"), fileText("leaf.key"), "");
        EXPECT_TRUE(pair);
        return KeyPair(*pair);
    }();
    std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_cert_and_key(ctx.get(), copy.leaf(), copy.privateKey(), copy.extraChain(), 1), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
    STACK_OF(X509)* installed = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx.get(), &installed), 1);
    ASSERT_EQ(sk_X509_num(installed), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(installed, 0), certFrom(fileText("ca.pem")).get()), 0);
}

TEST(KeyPairThreads, DecodesInParallelFromTheFirstCall) {
    // Fetch the texts first: the fixture itself is not meant for threads. The first decryption in this
    // process happens inside the threads, so the one-time cipher set-up races too.
    const std::string cert = fileText("rsa.pem");
    const std::vector<std::string> keys = {fileText("rsa-des.key"), fileText("rsa-aes256.key"),
                                           fileText("rsa-des3.key")};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Result<KeyPair> ok = X509KeyPair(cert, keys[(t + i) % keys.size()], "secret");
                Result<KeyPair> bad = X509KeyPair(cert, keys[(t + i) % keys.size()], "");
                if (!ok || bad) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vextrolan

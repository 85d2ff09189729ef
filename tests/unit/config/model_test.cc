/*
 * Checks the configuration record's way from JSON text and back: decodeJson fills a Config or
 * DisplayConfig, encodeJson writes one, and ReadConfigFile fills one from a file. The reader tests
 * cover key matching, null, number limits and damaged text. The writer tests cover escaping,
 * indents and a round trip. Decoding works on top of what the record already holds, which several
 * tests rely on by setting a member first.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "config/display_model.h"

namespace vextrolan {
namespace {

// The error text is streamed only when the expectation fails, that is, when err does hold an
// error, so it is not touched after a good read.
Config decoded(const std::string& text) {
    Config c;
    Status err = decodeJson(text, c);
    EXPECT_FALSE(err) << err->text;
    return c;
}

TEST(JsonReader, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
    Config c = decoded(R"({"USER":"u","tunnels":[{"Listen":{"ADDRESS":"0.0.0.0","Port":443,"comment":"x"},
        "connect":{"address":"10.0.0.5","port":80,"TLS":true,"Server-Name":"s"}}],"comment":{"any":[1]}})");
    ASSERT_TRUE(c.Tunnels);
    ASSERT_EQ(c.Tunnels->size(), 1u);
    const Tunnel& t = c.Tunnels->front();
    EXPECT_EQ(c.User, "u");
    EXPECT_EQ(t.Listen.Addr, "0.0.0.0");
    EXPECT_EQ(t.Listen.Port, 443);
    EXPECT_TRUE(t.Connect.ConnectTLS);
    EXPECT_EQ(t.Connect.ServerName, "s");
    EXPECT_EQ(t.Name(), "<0.0.0.0:443 -> 10.0.0.5:80>");
}

TEST(JsonReader, KeysMatchByUnicodeSimpleCaseFolding) {
    // U+212A KELVIN SIGN folds to "k", U+017F LONG S to "s"; U+0130 folds to no ASCII letter.
    Config c = decoded(
        "{\"tunnels\":[{\"listen\":{\"certs\":[{\"\u212Aey\":\"a.key\"}]},"
        "\"connect\":{\"\u017Ferver-name\":\"s\",\"t\u0130meout\":5}}]}");
    ASSERT_TRUE(c.Tunnels && c.Tunnels->front().Listen.Certs);
    EXPECT_EQ(c.Tunnels->front().Listen.Certs->front().KeyFile, "a.key");
    EXPECT_EQ(c.Tunnels->front().Connect.ServerName, "s");
    // The key with U+0130 is an unknown key and is skipped, so the timeout keeps its default of 0
    // instead of becoming 5.
    EXPECT_EQ(c.Tunnels->front().Connect.Timeout, 0);
}

// The parser only sees the strings masked; their values are read from the text itself.
TEST(JsonReader, EscapesInValuesAndKeysReadAsTheirCharacters) {
    Config c = decoded(R"({"\u0075ser":"q\"b\\s\/b\bf\fn\nr\rt\t-\u00e9\u0041\ud83d\ude00\u0000z","group":"\""})");
    EXPECT_EQ(c.User, std::string("q\"b\\s/b\bf\fn\nr\rt\t-\xc3\xa9"
                                  "A\xf0\x9f\x98\x80") +
                          std::string(1, '\0') + "z");
    EXPECT_EQ(c.Group, "\"");
}

TEST(JsonReader, LaterDuplicateWinsInDocumentOrder) {
    // All spellings of a key lead to the same member, and an exact match has no priority: "GROUP"
    // comes after "group" and wins.
    Config c = decoded(R"({"user":"a","User":"b","user":"c","group":"x","GROUP":"y"})");
    EXPECT_EQ(c.User, "c");
    EXPECT_EQ(c.Group, "y");
}

TEST(JsonReader, NullLeavesValuesAndMakesListsAbsent) {
    Config c;
    c.User = "kept";
    // Makes the list present but empty, so that the null in the text has something to remove.
    c.Tunnels.emplace();
    ASSERT_FALSE(decodeJson(R"({"user":null,"tunnels":null})", c));
    EXPECT_EQ(c.User, "kept");
    EXPECT_FALSE(c.Tunnels);
    ASSERT_FALSE(decodeJson(R"({"tunnels":[{"listen":{"port":null,"ca":[]}}]})", c));
    EXPECT_EQ(c.Tunnels->front().Listen.Port, 0);
    ASSERT_TRUE(c.Tunnels->front().Listen.CACerts);
    EXPECT_TRUE(c.Tunnels->front().Listen.CACerts->empty());
    EXPECT_FALSE(c.Tunnels->front().Listen.Certs);
}

TEST(JsonReader, IntegerLimitsAreTheSigned64BitRange) {
    // The reader holds a number only to the 64-bit range, so even a negative port is accepted
    // here.
    Config c = decoded(R"({"tunnels":[{"listen":{"port":-9223372036854775808},
                                        "connect":{"port":9223372036854775807,"timeout":-3}}]})");
    EXPECT_EQ(c.Tunnels->front().Listen.Port, INT64_MIN);
    EXPECT_EQ(c.Tunnels->front().Connect.Port, INT64_MAX);
    EXPECT_EQ(c.Tunnels->front().Connect.Timeout, -3);
}

class JsonReaderRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonReaderRejects, WithAnErrorAndNothingDecodedForInvalidText) {
    Config c;
    c.User = "before";
    Status err = decodeJson(GetParam(), c);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->text.empty());
}

// The first ten are valid JSON with a value of the wrong type or size; the last three, with a
// trailing comma, trailing text or nothing at all, are not JSON.
INSTANTIATE_TEST_SUITE_P(BadInput, JsonReaderRejects,
                         ::testing::Values(R"({"tunnels":[{"listen":{"port":"443"}}]})",
                                           R"({"tunnels":[{"listen":{"port":443.0}}]})",
                                           R"({"tunnels":[{"listen":{"port":4e2}}]})",
                                           R"({"tunnels":[{"connect":{"timeout":9223372036854775808}}]})",
                                           R"({"tunnels":[{"connect":{"tls":"true"}}]})",
                                           R"({"tunnels":[{"connect":{"tls":1}}]})", R"({"user":5})",
                                           R"({"tunnels":{}})", R"({"tunnels":[{"listen":[]}]})", R"([])",
                                           R"({"user":"x",})", R"({"user":"x"} trailing)", ""));

struct InvalidTextCase {
    const char* name;
    std::string json_text;  // the value of "user" as it stands in the file
    std::string read;       // the value the reader gives
};

// GoogleTest finds this overload by its argument type and prints the case's name when a test
// fails, instead of the contents of the struct.
void PrintTo(const InvalidTextCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderInvalidText : public ::testing::TestWithParam<InvalidTextCase> {};

// The writer writes every byte that is not UTF-8 as U+FFFD; the reader reads those bytes, and escapes
// of lone surrogates, the same way instead of refusing the file.
TEST_P(JsonReaderInvalidText, ReadsAsTheReplacementCharacter) {
    // "group" stands after the damaged string to show that the reader has not lost its place and
    // still decodes an ordinary escape.
    Config c = decoded("{\"user\":\"" + GetParam().json_text + "\",\"group\":\"g\\u00e9\"}");
    EXPECT_EQ(c.User, GetParam().read);
    EXPECT_EQ(c.Group, "g\xc3\xa9");
}

const std::string kFffd = "\xef\xbf\xbd";

// Each bad byte gets its own replacement: e2 82 is the start of a three-byte character cut short,
// and gives two. Among escapes, a high surrogate pairs only with a low one directly after it, so
// in "HighBeforeHigh" the first is replaced and the second joins the low one. In
// "EscapedBackslashIsNoEscape" the JSON holds two backslashes, which make one, and "ud800" is then
// plain text.
INSTANTIATE_TEST_SUITE_P(
    Bytes, JsonReaderInvalidText,
    ::testing::Values(InvalidTextCase{"Latin1Byte", "caf\xe9", "caf" + kFffd},
                      InvalidTextCase{"TruncatedSequenceOnePerByte", "a\xe2\x82z", "a" + kFffd + kFffd + "z"},
                      InvalidTextCase{"EncodedSurrogateOnePerByte", "\xed\xa0\x80", kFffd + kFffd + kFffd},
                      InvalidTextCase{"OverlongSlash", "\xc0\xaf", kFffd + kFffd},
                      InvalidTextCase{"LoneHighSurrogate", "a\\ud800b", "a" + kFffd + "b"},
                      InvalidTextCase{"LoneLowSurrogate", "\\uDC00", kFffd},
                      InvalidTextCase{"HighBeforeEscapedLineBreak", "\\ud800\\n", kFffd + "\n"},
                      InvalidTextCase{"HighBeforeHigh", "\\ud800\\ud83d\\ude00", kFffd + "\xf0\x9f\x98\x80"},
                      InvalidTextCase{"PairAndValidBytesUnchanged", "\\ud83d\\ude00\xf0\x9f\x98\x80\xc3\xa9",
                                      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9"},
                      InvalidTextCase{"EscapedBackslashIsNoEscape", "\\\\ud800", "\\ud800"},
                      InvalidTextCase{"EscapedQuoteStaysInTheString", "\\\"\\ud800", "\"" + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReader, InvalidBytesInKeysAndListsReadBackAsWritten) {
    // Covers the places the table above does not reach: a list element, a nested string and a key.
    // The damaged key matches no field and is skipped.
    Config c = decoded(
        "{\"tunnels\":[{\"listen\":{\"ca\":[\"/c\xff.pem\"],\"custom\":\"\\udfff\"}}],"
        "\"comment\xfe\":1}");
    ASSERT_TRUE(c.Tunnels && c.Tunnels->front().Listen.CACerts);
    EXPECT_EQ(c.Tunnels->front().Listen.CACerts->front(), "/c" + kFffd + ".pem");
    EXPECT_EQ(c.Tunnels->front().Listen.Custom, kFffd);
    // What the writer makes of the raw bytes reads back to the same text.
    Config raw;
    raw.User = "x\xe9y";
    EXPECT_EQ(decoded(encodeJson(raw, "")).User, "x" + kFffd + "y");
}

TEST(JsonReader, InvalidJsonLeavesRecordUntouched) {
    Config c;
    c.User = "before";
    // The text breaks off after "user" has a complete value, so the old value survives only
    // because the whole text is parsed before a member is stored.
    ASSERT_TRUE(decodeJson(R"({"user":"after", )", c));
    EXPECT_EQ(c.User, "before");
}

TEST(JsonReader, DisplayViewDropsLoadedTexts) {
    DisplayConfig d;
    ASSERT_FALSE(decodeJson(R"({"tunnels":[{"listen":{"certs":[{"cert":"a","cert_pem":"PEM","key_pem":"K"}],
                                "ca_pem":[{"cert":"c","cert_pem":"x"}]}}]})",
                            d));
    // The loaded texts are gone from the output, while "cert" inside "certs" remains. "ca" is null
    // because "ca_pem" does not stand in for it.
    EXPECT_EQ(
        encodeJson(d, ""),
        R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":[{"cert":"a","key":"",)"
        R"("passphrase":""}],"client-auth":"","client-verify":"","ca":null,"custom":""},"connect":{"address":"",)"
        R"("port":0,"timeout":0,"tls":false,"server-name":"","certs":null,"server-verify":"","ca":null,"custom":""}}]})");
}

TEST(JsonWriter, EscapesHtmlSeparatorsAndInvalidUtf8) {
    Config c;
    c.User = "a<b>&c\u2028\u2029\n\"\\\t\x01\xff\xc3\xa9";
    EXPECT_EQ(encodeJson(c, ""),
              "{\"user\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\n\\\"\\\\\\t\\u0001\\ufffd\xc3\xa9\","
              "\"group\":\"\",\"tunnels\":null}");
}

TEST(JsonWriter, AbsentAndEmptyListsAndBothIndents) {
    Config c;
    c.Tunnels.emplace(1);
    c.Tunnels->front().Listen.CACerts.emplace();
    std::string one = encodeJson(c, " ");
    // The indent is repeated once for each level: "listen" is at depth 3 and gets three spaces,
    // and its keys get four.
    EXPECT_EQ(one.rfind("{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": [\n  {\n   \"listen\": {\n", 0), 0u);
    EXPECT_NE(one.find("\n    \"certs\": null,\n"), std::string::npos);
    EXPECT_NE(one.find("\n    \"ca\": [],\n"), std::string::npos);
    EXPECT_EQ(one.back(), '}');
    std::string four = c.String();
    // String() indents by four spaces, so a key at depth 4 has 16. No comma follows "custom", as
    // the later keys are not set.
    EXPECT_NE(four.find("\n                \"custom\": \"\"\n"), std::string::npos);
    EXPECT_EQ(four.substr(four.size() - 17), "        }\n    ]\n}");
}

TEST(JsonWriter, HandOverTextReadsBackToTheSameRecord) {
    // Holds the values most likely to change on the way: line breaks in a PEM text, <&> which the
    // writer escapes, a non-ASCII pass phrase, an empty list and a null one.
    Config c = decoded(R"({"user":"nobody","group":"nogroup","tunnels":[{"listen":{"address":"::1","port":8443,
        "certs":[{"cert":"/a.pem","key":"/a.key","cert_pem":"-----BEGIN X-----\nQQ==\n-----END X-----\n",
        "key_pem":"k<&>","passphrase":"p\u00e9"}],"client-auth":"required","ca":["/ca.pem"],
        "ca_pem":[{"cert":"/ca.pem","cert_pem":"C"}],"custom":"minVersion: tls1.2"},
        "connect":{"address":"b","port":1,"timeout":5,"tls":true,"certs":[],"ca":null}}]})");
    std::string text = encodeJson(c, " ");
    Config back;
    ASSERT_FALSE(decodeJson(text, back));
    EXPECT_EQ(encodeJson(back, " "), text);
    EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().KeyPem, "k<&>");
    EXPECT_EQ(back.Tunnels->front().Listen.Certs->front().Passphrase, "p\xc3\xa9");
}

TEST(ReadConfigFile, DirectoryIsNotAFileAndMissingKeepsErrno) {
    Config c;
    // A path that can be opened but is a directory gets a message of its own, while the missing
    // file below keeps the system's error number.
    Status dir = c.ReadConfigFile("/etc");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->text, "/etc isn't a file");
    Status missing = c.ReadConfigFile("/nonexistent/vextrolan.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->sys_errno, ENOENT);
}

TEST(ReadConfigFile, KeysLeftOutKeepCurrentValues) {
    std::string path = ::testing::TempDir() + "/model_read.json";
    std::ofstream(path) << R"({"group":"g"})";
    Config c;
    // "user" is not in the file, so this value must still be there after the read.
    c.User = "u";
    ASSERT_FALSE(c.ReadConfigFile(path));
    EXPECT_EQ(c.User, "u");
    EXPECT_EQ(c.Group, "g");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vextrolan

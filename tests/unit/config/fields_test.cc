// The field tables as the reader and writer walk them: every field of every record, the errors
// naming table keys, the unknown-key hook, and reading a file into either view.
#include "config/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/display_model.h"
#include "config/json_value.h"
#include "config/model.h"

namespace vextrolan {
namespace {

// The keys added later at the top level, the same in both views.
template <typename Rec>
void setLaterTopKeys(Rec& c) {
    // The members are reached by name, so one template fills Config and DisplayConfig alike. These
    // values close both expected texts below, from "strict":true to "drain-timeout":9, so a key
    // added here needs its text in kEveryFieldText and in kEveryDisplayFieldText. ConnectionLog is
    // set to false on purpose: a false that was set must still be written.
    c.Strict = {true};
    c.ConnectionLog = {false};
    c.Metrics = {MetricsListen{{"ma"}, 7}};
    c.Threads = {8};
    c.DrainTimeout = {9};
}

// Every field set, later keys included, each to a value no other field of its type has, so a table
// that misses a field, names a key wrongly or points two keys at one member cannot give this record
// back (the second tunnel shows the fields unset).
Config everyFieldSet() {
    // The integers run from 1 to 9 across the whole record: listener port 1, backend port 2,
    // timeout 3, handshake timeout 4, connection limit 5, idle timeout 6, metrics port 7, threads
    // 8, drain timeout 9. Two table entries pointing at each other's member therefore give a
    // different text. A new integer field should take the next free number.
    Config c;
    c.User = "u";
    c.Group = "g";
    Tunnel t;
    t.Listen.Addr = "la";
    t.Listen.Port = 1;
    // The five strings are the certificate file, key file, certificate text, key text and pass
    // phrase; the sixth member, the decoded pair, has no key in the expected text. The empty
    // second pair must come out as an object of five empty strings, which shows that a list
    // element is kept although nothing in it is set.
    t.Listen.Certs = std::vector<CertKeyPair>{{"lc", "lk", "lcp", "lkp", "lpp", nullptr}, {}};
    t.Listen.ClientAuth = "lca";
    t.Listen.ClientVerify = "lcv";
    // The empty string is an element like the first: it has to be written as ["la1",""] and read
    // back as two elements.
    t.Listen.CACerts = std::vector<std::string>{"la1", ""};
    t.Listen.CADatas = std::vector<CertItem>{{"ldc", "ldp"}};
    t.Listen.Custom = "lcu";
    t.Listen.HandshakeTimeout = {4};
    t.Listen.MaxConnections = {5};
    t.Listen.ProxyProtocol = {true};
    t.Listen.ProxySources.value = std::vector<std::string>{"lps", ""};
    t.Listen.TicketKeys.value = "ltk";
    t.Listen.TicketKeyData.value = "ltd";
    t.Connect.Addr = "ca";
    t.Connect.Port = 2;
    t.Connect.Timeout = 3;
    t.Connect.ConnectTLS = true;
    t.Connect.ServerName = "csn";
    t.Connect.Certs = std::vector<CertKeyPair>{{"cc", "ck", "ccp", "ckp", "cpp", nullptr}};
    t.Connect.ServerVerify = "csv";
    // A present but empty list is written as [], while the second tunnel, whose list was never
    // set, gives null. The reader has to keep the two apart, or the record read back would not
    // equal this one.
    t.Connect.CACerts = std::vector<std::string>{};
    t.Connect.CADatas = std::vector<CertItem>{{"cdc", "cdp"}, {}};
    t.Connect.Custom = "ccu";
    t.Connect.IdleTimeout = {6};
    t.Connect.ProxyProtocol = {"cpv"};
    // The default second tunnel fixes the text of unset fields: the first keys appear as "", 0,
    // false or null, and the later ones, such as "idle-timeout", do not appear.
    c.Tunnels = std::vector<Tunnel>{t, Tunnel{}};
    setLaterTopKeys(c);
    return c;
}

// Every value here must equal its counterpart in everyFieldSet(), because
// DisplayViewReadsTheSharedKeysOfTheFullText reads the full record's text into the display view
// and compares it with this one. The display view has no members for the certificate and key
// texts, the CA texts or the ticket key data, so those values are absent here.
DisplayConfig everyDisplayFieldSet() {
    DisplayConfig d;
    d.User = "u";
    d.Group = "g";
    DisplayTunnel t;
    t.Listen.Addr = "la";
    t.Listen.Port = 1;
    t.Listen.Certs = std::vector<DisplayCertKeyPair>{{"lc", "lk", "lpp"}, {}};
    t.Listen.ClientAuth = "lca";
    t.Listen.ClientVerify = "lcv";
    t.Listen.CACerts = std::vector<std::string>{"la1", ""};
    t.Listen.Custom = "lcu";
    t.Listen.HandshakeTimeout = {4};
    t.Listen.MaxConnections = {5};
    t.Listen.ProxyProtocol = {true};
    t.Listen.ProxySources.value = std::vector<std::string>{"lps", ""};
    t.Listen.TicketKeys.value = "ltk";
    t.Connect.Addr = "ca";
    t.Connect.Port = 2;
    t.Connect.Timeout = 3;
    t.Connect.ConnectTLS = true;
    t.Connect.ServerName = "csn";
    t.Connect.Certs = std::vector<DisplayCertKeyPair>{{"cc", "ck", "cpp"}};
    t.Connect.ServerVerify = "csv";
    t.Connect.CACerts = std::vector<std::string>{};
    t.Connect.Custom = "ccu";
    t.Connect.IdleTimeout = {6};
    t.Connect.ProxyProtocol = {"cpv"};
    d.Tunnels = std::vector<DisplayTunnel>{t, DisplayTunnel{}};
    setLaterTopKeys(d);
    return d;
}

// The writer's output for the two records above, as the hand-over file and the display print it.
const std::string kEveryFieldText =
    R"({"user":"u","group":"g","tunnels":[{"listen":{"address":"la","port":1,"certs":[{"cert":"lc","key":"l)"
    R"(k","cert_pem":"lcp","key_pem":"lkp","passphrase":"lpp"},{"cert":"","key":"","cert_pem":"","key_pem":)"
    R"("","passphrase":""}],"client-auth":"lca","client-verify":"lcv","ca":["la1",""],"ca_pem":[{"cert":"ld)"
    R"(c","cert_pem":"ldp"}],"custom":"lcu","handshake-timeout":4,"max-connections":5,"proxy-protocol":true)"
    R"(,"proxy-sources":["lps",""],"ticket-keys":"ltk","ticket-keys_data":"ltd"},"connect":{"address":"ca",)"
    R"("port":2,"timeout":3,"tls":true,"server-name")"
    R"(:"csn","certs":[{"cert":"cc","key":"ck","cert_pem":"ccp","key_pem":"ckp","passphrase":"cpp"}],"serve)"
    R"(r-verify":"csv","ca":[],"ca_pem":[{"cert":"cdc","cert_pem":"cdp"},{"cert":"","cert_pem":""}],"custom)"
    R"(":"ccu","idle-timeout":6,"proxy-protocol":"cpv"}},{"listen":{"address":"","port":0,"certs":null,"cli)"
    R"(ent-auth":"","client-verify":"","ca":null,"ca_pem":null,"custom":""},"connect":{"address":"","port":)"
    R"(0,"timeout":0,"tls":false,"server-name":"","certs":null,"server-verify":"","ca":null,"ca_pem":null,")"
    R"(custom":""}}],"strict":true,"connection-log":false,"metrics":{"address":"ma","port":7},"threads":8,")"
    R"(drain-timeout":9})";
// Differs from the full text only by lacking "cert_pem", "key_pem", "ca_pem" and
// "ticket-keys_data". The literals are joined into one string and are cut in the middle of words,
// so an edit must keep the characters on both sides of a cut.
const std::string kEveryDisplayFieldText =
    R"({"user":"u","group":"g","tunnels":[{"listen":{"address":"la","port":1,"certs":[{"cert":"lc","key":"l)"
    R"(k","passphrase":"lpp"},{"cert":"","key":"","passphrase":""}],"client-auth":"lca","client-verify":"lc)"
    R"(v","ca":["la1",""],"custom":"lcu","handshake-timeout":4,"max-connections":5,"proxy-protocol":true,"p)"
    R"(roxy-sources":["lps",""],"ticket-keys":"ltk"},"connect":{"address":"ca","port":2,"timeout":3,"tls":t)"
    R"(rue,"server-name":"c)"
    R"(sn","certs":[{"cert":"cc","key":"ck","passphrase":"cpp"}],"server-verify":"csv","ca":[],"custom":"cc)"
    R"(u","idle-timeout":6,"proxy-protocol":"cpv"}},{"listen":{"address":"","port":0,"certs":null,"client-a)"
    R"(uth":"","client-verify":"","ca":null,"custom":""},"connect":{"address":"","port":0,"timeout":0,"tls")"
    R"(:false,"server-name":"","certs":null,"server-verify":"","ca":null,"custom":""}}],"strict":true,"conn)"
    R"(ection-log":false,"metrics":{"address":"ma","port":7},"threads":8,"drain-timeout":9})";

// The same document with every key in upper case.
void upperKeys(JsonValue& v) {
    // Only a to z change, so "ca_pem" becomes "CA_PEM" and "client-auth" becomes "CLIENT-AUTH".
    // String values are left alone, since the record read from the result must equal the one read
    // from the original text.
    for (JsonMember& m : v.members) {
        for (char& ch : m.key) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        upperKeys(m.value);
    }
    // Tunnels and certificate pairs sit in lists, so without this step their keys would stay in
    // lower case and go untested.
    for (JsonValue& item : v.items) upperKeys(item);
}

// Checks one record three ways: it must be written exactly as the text, the text must read back to
// an equal record, and the text with its keys in upper case must do so too. The exact text matters
// as well as the round trip, because a wrong key name used by both writer and reader would still
// survive a round trip. A failed ASSERT leaves only this helper, so the caller goes on to its next
// record.
template <typename Rec>
void expectWrittenAndReadBack(const Rec& rec, const std::string& text) {
    EXPECT_EQ(encodeJson(rec, ""), text);
    Rec back;
    ASSERT_FALSE(decodeJson(text, back));
    EXPECT_TRUE(back == rec) << encodeJson(back, "");
    // A second read replaces the lists rather than adding to them.
    ASSERT_FALSE(decodeJson(text, back));
    EXPECT_TRUE(back == rec) << encodeJson(back, "");

    // The upper-case document is made from the parsed tree rather than from the raw text, so that
    // keys can be told from string values. It is then written out again because decodeJson takes
    // text.
    Result<JsonValue> tree = parseJson(text);
    ASSERT_TRUE(tree);
    upperKeys(*tree);
    Rec shouted;
    ASSERT_FALSE(decodeJson(writeJson(*tree, ""), shouted));
    EXPECT_TRUE(shouted == rec) << encodeJson(shouted, "");
}

TEST(JsonFields, EveryFieldOfEveryRecordIsWrittenAndReadBack) {
    expectWrittenAndReadBack(everyFieldSet(), kEveryFieldText);
    expectWrittenAndReadBack(everyDisplayFieldSet(), kEveryDisplayFieldText);
}

// Keys added later stand after the first release's keys, and only once the file sets them.
TEST(JsonFields, LaterKeysAreWrittenOnlyOnceSet) {
    // The first tunnel sets two later keys to 0 and false, which must count as set although they
    // equal a plain default. The second gives null for three of them, which must count as unset,
    // just like the keys it leaves out.
    const std::string text =
        R"({"tunnels":[{"listen":{"handshake-timeout":5,"max-connections":0,"proxy-protocol":false,)"
        R"("proxy-sources":["10.0.0.0/8",""]},"connect":{"idle-timeout":7,"proxy-protocol":"V2"}},)"
        R"({"listen":{"handshake-timeout":null,"proxy-sources":null},)"
        R"("connect":{"proxy-protocol":null}}]})";
    Config c;
    ASSERT_FALSE(decodeJson(text, c));
    const TCPListen& l = c.Tunnels->at(0).Listen;
    // Each fallback differs from the expected value, so a key that was not read shows up: -1 can
    // be neither 5 nor 0, and the boolean below falls back to true because false is expected.
    EXPECT_EQ(l.HandshakeTimeout.valueOr(-1), 5);
    EXPECT_EQ(l.MaxConnections.valueOr(-1), 0);
    EXPECT_EQ(l.ProxyProtocol.valueOr(true), false);
    EXPECT_EQ(l.ProxySources.valueOr({}), (std::vector<std::string>{"10.0.0.0/8", ""}));
    EXPECT_FALSE(c.Tunnels->at(1).Listen.ProxySources);
    EXPECT_EQ(c.Tunnels->at(0).Connect.IdleTimeout.valueOr(-1), 7);
    EXPECT_EQ(c.Tunnels->at(0).Connect.ProxyProtocol.valueOr(""), "V2");
    EXPECT_FALSE(c.Tunnels->at(1).Listen.HandshakeTimeout);
    EXPECT_FALSE(c.Tunnels->at(1).Connect.ProxyProtocol);
    const std::string written = encodeJson(c, "");
    // "custom" is the last of the first keys on both sides, so finding the later keys straight
    // after it proves their place as well as their values. The closing brace in the pattern proves
    // that nothing follows them.
    EXPECT_NE(written.find(R"("custom":"","handshake-timeout":5,"max-connections":0,"proxy-protocol":false,)"
                           R"("proxy-sources":["10.0.0.0/8",""]})"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find(R"("custom":"","idle-timeout":7,"proxy-protocol":"V2"})"), std::string::npos) << written;
    // The second tunnel sets none of them, so its text is the first release's.
    EXPECT_EQ(written.substr(written.find("},{") + 2),
              R"({"listen":{"address":"","port":0,"certs":null,"client-auth":"","client-verify":"","ca":null,)"
              R"("ca_pem":null,"custom":""},"connect":{"address":"","port":0,"timeout":0,"tls":false,)"
              R"("server-name":"","certs":null,"server-verify":"","ca":null,"ca_pem":null,"custom":""}}]})");
    DisplayConfig d;
    ASSERT_FALSE(decodeJson(text, d));
    EXPECT_NE(encodeJson(d, "").find(R"("custom":"","idle-timeout":7,"proxy-protocol":"V2"})"), std::string::npos);
    Config wrong;
    // The record is reused for both failing reads, as only the error is looked at. A wrapped field
    // reports the type of the value inside it, an integer here and an array below.
    Status err = decodeJson(R"({"tunnels":[{"listen":{"handshake-timeout":"5"}}]})", wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "json: cannot decode string into \"handshake-timeout\" (integer expected)");
    Status not_list = decodeJson(R"({"tunnels":[{"listen":{"proxy-sources":"10.0.0.0/8"}}]})", wrong);
    ASSERT_TRUE(not_list);
    EXPECT_EQ(not_list->text, "json: cannot decode string into \"proxy-sources\" (array expected)");
}

// The full text holds keys the display view does not know, such as "cert_pem". Without a hook they
// are skipped silently rather than refused, and the keys both views share must still arrive.
TEST(JsonFields, DisplayViewReadsTheSharedKeysOfTheFullText) {
    DisplayConfig d;
    ASSERT_FALSE(decodeJson(kEveryFieldText, d));
    EXPECT_TRUE(d == everyDisplayFieldSet()) << encodeJson(d, "");
}

// One input and the complete error message it must give, compared as a whole and not by its start.
struct ErrorCase {
    const char* text;
    const char* error;
};

// Each case is read into both views and must fail with the same words, so its keys have to be
// known to both. A case built on "key_pem" would give no error in the display view.
class JsonReaderError : public ::testing::TestWithParam<ErrorCase> {};

// Errors name the key as the table writes it; list elements carry their list's key.
TEST_P(JsonReaderError, NamesTheKeyAndTheExpectedType) {
    Config c;
    Status err = decodeJson(GetParam().text, c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, GetParam().error);
    DisplayConfig d;
    Status display_err = decodeJson(GetParam().text, d);
    ASSERT_TRUE(display_err);
    EXPECT_EQ(display_err->text, GetParam().error);
}

// 443.0 and 4e2 are whole numbers but are refused for an integer key, because a fraction or an
// exponent is not accepted in any form. 9223372036854775808 is one more than the largest signed
// 64-bit value, hence its own message. In "certs":[null,[]] the null element passes and the array
// after it is what fails. "Server-Verify" is reported as "server-verify", the table's spelling,
// and the outermost value, which has no key, is called "configuration".
INSTANTIATE_TEST_SUITE_P(
    EveryKind, JsonReaderError,
    ::testing::Values(
        ErrorCase{R"({"user":5})", R"(json: cannot decode number into "user" (string expected))"},
        ErrorCase{R"({"group":[]})", R"(json: cannot decode array into "group" (string expected))"},
        ErrorCase{R"({"tunnels":{}})", R"(json: cannot decode object into "tunnels" (array expected))"},
        ErrorCase{R"({"tunnels":[1]})", R"(json: cannot decode number into "tunnels" (object expected))"},
        ErrorCase{R"([])", R"(json: cannot decode array into "configuration" (object expected))"},
        ErrorCase{R"("x")", R"(json: cannot decode string into "configuration" (object expected))"},
        ErrorCase{R"({"tunnels":[{"listen":[]}]})", R"(json: cannot decode array into "listen" (object expected))"},
        ErrorCase{R"({"tunnels":[{"connect":"x"}]})", R"(json: cannot decode string into "connect" (object expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":"443"}}]})",
                  R"(json: cannot decode string into "port" (integer expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":443.0}}]})",
                  R"(json: cannot decode number into "port" (integer expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":4e2}}]})",
                  R"(json: cannot decode number into "port" (integer expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":true}}]})",
                  R"(json: cannot decode boolean into "port" (integer expected))"},
        ErrorCase{R"({"tunnels":[{"connect":{"timeout":9223372036854775808}}]})",
                  R"(json: cannot decode number into "timeout" (out of the signed 64-bit range))"},
        ErrorCase{R"({"tunnels":[{"connect":{"tls":"true"}}]})",
                  R"(json: cannot decode string into "tls" (true or false expected))"},
        ErrorCase{R"({"tunnels":[{"connect":{"tls":1}}]})",
                  R"(json: cannot decode number into "tls" (true or false expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"ca":[1]}}]})",
                  R"(json: cannot decode number into "ca" (string expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"ca":"a"}}]})", R"(json: cannot decode string into "ca" (array expected))"},
        ErrorCase{R"({"tunnels":[{"connect":{"certs":[null,[]]}}]})",
                  R"(json: cannot decode array into "certs" (object expected))"},
        ErrorCase{R"({"tunnels":[{"connect":{"Server-Verify":-1.5e3}}]})",
                  R"(json: cannot decode number into "server-verify" (string expected))"},
        ErrorCase{R"({"tunnels":[{"listen":{"client-auth":null,"CLIENT-VERIFY":{}}}]})",
                  R"(json: cannot decode object into "client-verify" (string expected))"}));

// A key the view does not know is passed over together with all that stands below it. In the
// second text the display view does know a "cert" key, inside "certs", but never looks at this one
// because its parent "ca_pem" is unknown.
TEST(JsonReader, LoadedTextsAreCheckedInTheFullViewOnly) {
    for (const char* text : {R"({"tunnels":[{"listen":{"certs":[{"key_pem":false}]}}]})",
                             R"({"tunnels":[{"connect":{"ca_pem":[{"cert":{}}]}}]})"}) {
        Config c;
        EXPECT_TRUE(decodeJson(text, c)) << text;
        DisplayConfig d;
        EXPECT_FALSE(decodeJson(text, d)) << text;
    }
    Config c;
    // The message names the innermost key, "cert", and not the list "ca_pem" around it.
    Status err = decodeJson(R"({"tunnels":[{"connect":{"ca_pem":[{"cert":{}}]}}]})", c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, R"(json: cannot decode object into "cert" (string expected))");
}

TEST(JsonReader, UnknownKeysAreToldWithTheirPlaceAndTheKnownKeys) {
    // The path and the key are copied into strings of their own. The known names are kept as views
    // and read after decodeJson has returned, so this relies on the names living longer than the
    // call.
    struct Seen {
        std::string path;
        std::string key;
        std::vector<std::string_view> known;
    };
    std::vector<Seen> seen;
    UnknownKeyFn note = [&](const std::string& path, std::string_view key, std::span<const std::string_view> known) {
        seen.push_back(Seen{path, std::string(key), {known.begin(), known.end()}});
    };
    // Four keys are unknown: "USR", "Adress", "keyfile" and "tls2". "TLS" is not among them, since
    // case does not matter. The empty first pair makes the index in "certs[1]" worth checking, and
    // the odd values, a number and an object, raise no error under an unknown key.
    const std::string text = R"({"USR":"x","user":"u","tunnels":[{"listen":{"Adress":"a","certs":[{},{"keyfile":1}]}},
        {"connect":{"TLS":true,"tls2":{}}}]})";
    Config c;
    ASSERT_FALSE(decodeJson(text, c, note));
    ASSERT_EQ(seen.size(), 4u);
    // The calls come in document order, and the path names the object that holds the key, without
    // the key itself. At the top level that is the empty string.
    EXPECT_EQ(seen[0].path, "");
    EXPECT_EQ(seen[0].key, "USR");
    EXPECT_EQ(seen[1].path, "tunnels[0].listen");
    EXPECT_EQ(seen[1].key, "Adress");
    // The names handed over are those of the object where the key stood, here the listener, so a
    // caller can suggest "address" for "Adress".
    EXPECT_NE(std::find(seen[1].known.begin(), seen[1].known.end(), "address"), seen[1].known.end());
    EXPECT_EQ(seen[2].path, "tunnels[0].listen.certs[1]");
    EXPECT_EQ(seen[2].key, "keyfile");
    EXPECT_NE(std::find(seen[2].known.begin(), seen[2].known.end(), "key_pem"), seen[2].known.end());
    EXPECT_EQ(seen[3].path, "tunnels[1].connect");
    EXPECT_EQ(seen[3].key, "tls2");
    // Being told changes nothing about what is read.
    Config quiet;
    // Reads the same text without a hook; equal records mean the hook only observes.
    ASSERT_FALSE(decodeJson(text, quiet));
    EXPECT_TRUE(c == quiet);

    // The display view knows fewer keys, so the loaded texts count as unknown there.
    seen.clear();
    DisplayConfig d;
    ASSERT_FALSE(decodeJson(R"({"tunnels":[{"listen":{"ca_pem":[]}}]})", d, note));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "tunnels[0].listen");
    EXPECT_EQ(seen[0].key, "ca_pem");
}

// The name becomes part of both the test's name and the file's name, so it must be unique and made
// of letters, digits and underscores. sys_errno is 0 where the failure came from the content and
// not from a system call.
struct ReadCase {
    const char* name;
    const char* content;  // nullptr: no file at all
    ReadStep step;
    const char* error_start;
    int sys_errno;
};

class ReadRecordFileFails : public ::testing::TestWithParam<ReadCase> {};

// --showcfg words its message after the step that failed.
TEST_P(ReadRecordFileFails, SaysWhichStepFailed) {
    std::string path = ::testing::TempDir() + "/read_record_" + GetParam().name + ".json";
    // A file left by an earlier run would let the "missing" case read something instead of failing
    // with ENOENT.
    std::remove(path.c_str());
    // The temporary stream is closed at the end of the statement, so the whole content is in the
    // file before it is read.
    if (GetParam().content) std::ofstream(path) << GetParam().content;
    DisplayConfig d;
    std::optional<ReadFailure> failed = readRecordFile(path, d);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, GetParam().step);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The "missing" case has an empty prefix, which matches whatever text comes with ENOENT.
    EXPECT_EQ(failed->error.text.rfind(GetParam().error_start, 0), 0u) << failed->error.text;
    EXPECT_EQ(failed->error.sys_errno, GetParam().sys_errno);
    Config c;
    std::optional<ReadFailure> full_failed = readRecordFile(path, c);
    ASSERT_TRUE(full_failed);
    EXPECT_EQ(full_failed->step, GetParam().step);
    // The step and the words must not depend on the view, as both read the same path.
    EXPECT_EQ(full_failed->error.text, failed->error.text);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ReadRecordFileFails,
                         ::testing::Values(ReadCase{"missing", nullptr, ReadStep::kRead, "", ENOENT},
                                           ReadCase{"no_comma", "{\n \"user\": \"u\"\n \"group\": \"g\"\n}\n",
                                                    ReadStep::kPreprocess,
                                                    "Invalid quotatine mark (\") in line 3 of file ", 0},
                                           ReadCase{"wrong_type", "# who runs it\n{\"user\": 1}\n", ReadStep::kDecode,
                                                    R"(json: cannot decode number into "user" (string expected))", 0}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadRecordFile, DecodesIntoTheDisplayView) {
    std::string path = ::testing::TempDir() + "/read_record_display.json";
    // The leading comment is not JSON, so the file can only be decoded if the preprocessing step
    // has removed it first.
    std::ofstream(path) << "# comment\n" << kEveryFieldText << "\n";
    DisplayConfig d;
    ASSERT_FALSE(readRecordFile(path, d));
    EXPECT_TRUE(d == everyDisplayFieldSet()) << encodeJson(d, "");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vextrolan

#include "config/near_miss.h"

#include <gtest/gtest.h>

#include "common/printf_format.h"
#include "config/fields.h"

namespace vextrolan {
namespace {

template <typename Rec>
std::vector<std::string> keysOf() {
    constexpr auto keys = knownKeys<Rec>();
    return std::vector<std::string>(keys.begin(), keys.end());
}

const std::vector<std::string> kListen = keysOf<TCPListen>();
const std::vector<std::string> kConnect = keysOf<TCPConnect>();
const std::vector<std::string> kPolicies{"request", "any", "optional", "required"};

struct Miss {
    const char* word;
    const std::vector<std::string>* known;
    const char* meant;  // null: no near miss
};

void PrintTo(const Miss& c, std::ostream* os) { *os << '"' << c.word << '"'; }

class NearMiss : public ::testing::TestWithParam<Miss> {};

TEST_P(NearMiss, TakesOneEditForShortWordsAndTwoForOthers) {
    std::optional<std::string> got = nearMiss(GetParam().word, *GetParam().known);
    if (GetParam().meant) {
        EXPECT_EQ(got, std::optional<std::string>(GetParam().meant));
    } else {
        EXPECT_EQ(got, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NearMiss,
    ::testing::Values(
        // A swap of neighbours is one edit.
        Miss{"tsl", &kConnect, "tls"}, Miss{"client-auht", &kListen, "client-auth"}, Miss{"ayn", &kPolicies, "any"},
        // Up to two edits from a longer word, case ignored; on a tie the first in the record's order.
        Miss{"CERTZ", &kListen, "certs"}, Miss{"adress", &kListen, "address"}, Miss{"requird", &kPolicies, "required"},
        Miss{"crt", &kListen, "port"},
        // Known words of three characters or fewer: one edit, not two.
        Miss{"cas", &kListen, "ca"}, Miss{"tl", &kConnect, "tls"}, Miss{"ssl", &kConnect, nullptr},
        Miss{"cn", &kListen, "ca"}, Miss{"no", &kPolicies, nullptr}, Miss{"none", &kPolicies, nullptr},
        // Comment keys are far from every key.
        Miss{"_note", &kListen, nullptr}, Miss{"comment", &kListen, nullptr}, Miss{"//", &kConnect, nullptr}));

// One unknown key or policy word of a one-tunnel file, and what the start makes of it.
struct EntryCase {
    const char* name;
    const char* place;    // the record it stands in; "" for the top level
    const char* key;      // the unknown key, or the policy key whose word is given
    const char* word;     // null: the key itself is unknown
    const char* message;  // the entry's message, "{file}" and "{tunnel}" filled in; null: no entry at all
    bool warns;           // a warning when the start goes on
    const char* refusal;  // the abort's message, with its error after ": "; null: the start goes on
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

const std::string kFile = "/etc/v.json";

std::string filled(const char* text, const Tunnel& t) {
    std::string out = text;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{file}", kFile}, {"{tunnel}", t.Name()}}) {
        for (std::size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
    }
    return out;
}

std::string shown(const Message& m) {
    std::string text = formatText(m.format, m.args);
    if (m.error) text += ": " + m.error->text;
    return text;
}

class NearMissTable : public ::testing::TestWithParam<EntryCase> {};

// Which keys and words stop the start, which warn and which stay silent, and their texts.
TEST_P(NearMissTable, SortsEachEntryIntoRefusalWarningOrSilence) {
    const EntryCase& c = GetParam();
    Config config;
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 443;
    t.Connect.Addr = "b";
    t.Connect.Port = 80;
    std::vector<UnknownKey> keys;
    const std::string place = c.place;
    if (c.word) {
        std::string& value = std::string_view(c.key) == "client-auth"     ? t.Listen.ClientAuth
                             : std::string_view(c.key) == "client-verify" ? t.Listen.ClientVerify
                                                                          : t.Connect.ServerVerify;
        value = c.word;
    } else {
        const std::vector<std::string>& known = place.empty()                ? keysOf<Config>()
                                                : place.ends_with(".listen") ? kListen
                                                                             : kConnect;
        keys.push_back(UnknownKey{place, c.key, known});
    }
    config.Tunnels = std::vector<Tunnel>{t};

    const std::vector<UnknownEntry> entries = unknownEntries(keys, config, kFile);
    const std::vector<Message> warnings = nearMissWarnings(keys, config, kFile);
    const std::vector<Refusal> refusals = startRefusals(keys, config, kFile);
    if (!c.message) {
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(refusals.empty());
        return;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at.place, place);
    EXPECT_EQ(entries[0].at.key, c.key);
    EXPECT_EQ(entries[0].at.word, c.word ? std::optional<std::string>(c.word) : std::nullopt);
    EXPECT_EQ(shown(entries[0].message), filled(c.message, t));
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
        EXPECT_EQ(shown(warnings[0]), filled(c.message, t));
    }
    ASSERT_EQ(refusals.size(), c.refusal ? 1u : 0u);
    if (c.refusal) {
        EXPECT_EQ(shown(refusals[0].message), filled(c.refusal, t));
        EXPECT_EQ(refusals[0].at.key, c.key);
    }
}

#define MEANT(key, where, meant) "Unknown key \"" key "\" in " where " of file {file}; did you mean \"" meant "\"?"

INSTANTIATE_TEST_SUITE_P(
    Entries, NearMissTable,
    ::testing::Values(
        // A slip of a key that protects a side stops the start with the near-miss text.
        EntryCase{"ListenCerts", "tunnels[0].listen", "cert", nullptr, MEANT("cert", "tunnels[0].listen", "certs"),
                  false, MEANT("cert", "tunnels[0].listen", "certs")},
        EntryCase{"ListenClientAuth", "tunnels[0].listen", "clientauth", nullptr,
                  MEANT("clientauth", "tunnels[0].listen", "client-auth"), false,
                  MEANT("clientauth", "tunnels[0].listen", "client-auth")},
        EntryCase{"ListenClientVerify", "tunnels[0].listen", "Client-Verfy", nullptr,
                  MEANT("Client-Verfy", "tunnels[0].listen", "client-verify"), false,
                  MEANT("Client-Verfy", "tunnels[0].listen", "client-verify")},
        EntryCase{"ListenCa", "tunnels[0].listen", "cas", nullptr, MEANT("cas", "tunnels[0].listen", "ca"), false,
                  MEANT("cas", "tunnels[0].listen", "ca")},
        EntryCase{"ListenProxySources", "tunnels[0].listen", "proxy-source", nullptr,
                  MEANT("proxy-source", "tunnels[0].listen", "proxy-sources"), false,
                  MEANT("proxy-source", "tunnels[0].listen", "proxy-sources")},
        EntryCase{"ConnectTls", "tunnels[0].connect", "tsl", nullptr, MEANT("tsl", "tunnels[0].connect", "tls"), false,
                  MEANT("tsl", "tunnels[0].connect", "tls")},
        EntryCase{"ConnectCa", "tunnels[0].connect", "CA_", nullptr, MEANT("CA_", "tunnels[0].connect", "ca"), false,
                  MEANT("CA_", "tunnels[0].connect", "ca")},
        EntryCase{"ConnectCerts", "tunnels[0].connect", "certz", nullptr, MEANT("certz", "tunnels[0].connect", "certs"),
                  false, MEANT("certz", "tunnels[0].connect", "certs")},
        // A slip of any other key only warns, with what was meant.
        EntryCase{"ListenAddress", "tunnels[0].listen", "adress", nullptr,
                  MEANT("adress", "tunnels[0].listen", "address"), true, nullptr},
        EntryCase{"ConnectServerVerify", "tunnels[0].connect", "server-verfy", nullptr,
                  MEANT("server-verfy", "tunnels[0].connect", "server-verify"), true, nullptr},
        EntryCase{"ConnectProxyProtocol", "tunnels[0].connect", "proxy-protocl", nullptr,
                  MEANT("proxy-protocl", "tunnels[0].connect", "proxy-protocol"), true, nullptr},
        EntryCase{"TopStrict", "", "strikt", nullptr, MEANT("strikt", "the top level", "strict"), true, nullptr},
        // A key near nothing is an entry of its own, but neither warns nor stops the start.
        EntryCase{"CommentKey", "tunnels[0].listen", "_comment", nullptr,
                  "Unknown key \"_comment\" in tunnels[0].listen of file {file}.", false, nullptr},
        // Policy words: an unknown client-auth or client-verify word stops the start, near or not.
        EntryCase{"ClientAuthNear", "tunnels[0].listen", "client-auth", "requird",
                  "Unknown client-auth word \"requird\" in tunnels[0].listen of file {file}; did you mean "
                  "\"required\"?",
                  false,
                  "Tunnel {tunnel} listen settings is invalid.: unknown client-auth word \"requird\"; allowed: "
                  "request, any, optional, required, none"},
        EntryCase{"ClientAuthFar", "tunnels[0].listen", "client-auth", "yes",
                  "Unknown client-auth word \"yes\" in tunnels[0].listen of file {file}.", false,
                  "Tunnel {tunnel} listen settings is invalid.: unknown client-auth word \"yes\"; allowed: "
                  "request, any, optional, required, none"},
        EntryCase{"ClientVerifyNear", "tunnels[0].listen", "client-verify", "cret",
                  "Unknown client-verify word \"cret\" in tunnels[0].listen of file {file}; did you mean \"cert\"?",
                  false,
                  "Tunnel {tunnel} listen settings is invalid.: unknown client-verify word \"cret\"; allowed: "
                  "cert, none"},
        // An unknown server-verify word verifies, which fails safe: a near one warns, a far one is silent.
        EntryCase{"ServerVerifyNear", "tunnels[0].connect", "server-verify", "skp",
                  "Unknown server-verify word \"skp\" in tunnels[0].connect of file {file}; did you mean \"skip\"?",
                  true, nullptr},
        EntryCase{"ServerVerifyFar", "tunnels[0].connect", "server-verify", "trust-me",
                  "Unknown server-verify word \"trust-me\" in tunnels[0].connect of file {file}.", false, nullptr},
        // Known words, any case and with blanks around, and the words that ask for nothing.
        EntryCase{"ClientAuthKnown", "tunnels[0].listen", "client-auth", " Required ", nullptr, false, nullptr},
        EntryCase{"ClientAuthNo", "tunnels[0].listen", "client-auth", "NO", nullptr, false, nullptr},
        EntryCase{"ClientAuthNone", "tunnels[0].listen", "client-auth", "none", nullptr, false, nullptr},
        EntryCase{"ClientVerifyNone", "tunnels[0].listen", "client-verify", "None", nullptr, false, nullptr},
        EntryCase{"ServerVerifySkip", "tunnels[0].connect", "server-verify", "SKIP", nullptr, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

#undef MEANT

}  // namespace
}  // namespace vextrolan

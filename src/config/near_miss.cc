#include "config/near_miss.h"

#include <algorithm>

#include "common/text.h"

namespace vextrolan {

namespace {

constexpr std::size_t kNearest = 2;
// A known word this short is one or two edits from too many others ("no" from "any", "cn" from
// "ca"), so only one edit counts for it.
constexpr std::size_t kShortWord = 3;

// One policy key: the words it knows (lower-case, as the loading of files leaves them), those that
// ask for nothing beside the empty word (known, but never offered as what a slip meant) and, when an
// unknown word stops the start, the words its error names as allowed. An unknown server-verify word
// verifies, which fails safe, so it only warns.
struct PolicyWords {
    const char* key;
    std::vector<std::string> known;
    std::vector<std::string> nothing;
    const char* allowed;  // null: unknown words only warn
};

const PolicyWords kClientAuth{"client-auth",
                              {"request", "any", "optional", "required"},
                              {"none", "no"},
                              "request, any, optional, required, none"};
const PolicyWords kClientVerify{"client-verify", {"cert"}, {"none"}, "cert, none"};
const PolicyWords kServerVerify{"server-verify", {"skip", "cert"}, {}, nullptr};

// Keys that, misspelled and so ignored, would leave a side without TLS, without its certificates,
// without client certificates asked, unpinned, verified against other CAs, or taking PROXY headers
// from every peer.
const std::vector<std::string> kListenSecurityKeys{"certs", "client-auth", "client-verify", "ca", "proxy-sources"};
const std::vector<std::string> kConnectSecurityKeys{"tls", "ca", "certs"};

std::string placeText(const std::string& place) { return place.empty() ? "the top level" : place; }

std::size_t characters(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isSecurityKey(const std::string& place, const std::string& key) {
    const std::vector<std::string>* keys = nullptr;
    if (place.ends_with(".listen")) keys = &kListenSecurityKeys;
    if (place.ends_with(".connect")) keys = &kConnectSecurityKeys;
    return keys && std::find(keys->begin(), keys->end(), key) != keys->end();
}

UnknownEntry keyEntry(const UnknownKey& k, const std::string& file) {
    UnknownEntry e;
    e.at = EntryAt{k.place, k.key, std::nullopt};
    if (std::optional<std::string> meant = nearMiss(k.key, k.known)) {
        e.message = Message{"Unknown key \"%s\" in %s of file %s; did you mean \"%s\"?",
                            {k.key, placeText(k.place), file, *meant},
                            std::nullopt};
        e.near_miss = true;
        if (isSecurityKey(k.place, *meant)) e.refusal = e.message;
    } else {
        e.message = Message{"Unknown key \"%s\" in %s of file %s.", {k.key, placeText(k.place), file}, std::nullopt};
    }
    return e;
}

void addWord(std::vector<UnknownEntry>& out, const PolicyWords& policy, const std::string& word, const Tunnel& t,
             const std::string& place, const std::string& file) {
    std::string w = lowerUnicode(trimUnicodeSpace(word));
    auto listed = [&w](const std::vector<std::string>& words) {
        return std::find(words.begin(), words.end(), w) != words.end();
    };
    if (w.empty() || listed(policy.known) || listed(policy.nothing)) return;
    UnknownEntry e;
    e.at = EntryAt{place, policy.key, word};
    const std::string key(policy.key);
    if (std::optional<std::string> meant = nearMiss(w, policy.known)) {
        e.message = Message{"Unknown %s word \"%s\" in %s of file %s; did you mean \"%s\"?",
                            {key, word, place, file, *meant},
                            std::nullopt};
        e.near_miss = true;
    } else {
        e.message = Message{"Unknown %s word \"%s\" in %s of file %s.", {key, word, place, file}, std::nullopt};
    }
    if (policy.allowed) {
        e.refusal = Message{"Tunnel %s listen settings is invalid.",
                            {t.Name()},
                            Error("unknown " + key + " word \"" + word + "\"; allowed: " + policy.allowed)};
    }
    out.push_back(std::move(e));
}

}  // namespace

std::optional<std::string> nearMiss(std::string_view word, std::span<const std::string> known) {
    const std::string folded = foldCase(word);
    std::optional<std::string> best;
    std::size_t best_distance = kNearest + 1;
    for (const std::string& k : known) {
        const std::size_t nearest = characters(k) <= kShortWord ? 1 : kNearest;
        std::size_t d = editDistance(folded, foldCase(k));
        if (d <= nearest && d < best_distance) {
            best_distance = d;
            best = k;
        }
    }
    return best;
}

std::vector<UnknownEntry> unknownEntries(const std::vector<UnknownKey>& keys, const Config& config,
                                         const std::string& file) {
    std::vector<UnknownEntry> out;
    for (const UnknownKey& k : keys) out.push_back(keyEntry(k, file));
    if (!config.Tunnels) return out;
    for (std::size_t i = 0; i < config.Tunnels->size(); ++i) {
        const Tunnel& t = (*config.Tunnels)[i];
        const std::string at = "tunnels[" + std::to_string(i) + "]";
        addWord(out, kClientAuth, t.Listen.ClientAuth, t, at + ".listen", file);
        addWord(out, kClientVerify, t.Listen.ClientVerify, t, at + ".listen", file);
        addWord(out, kServerVerify, t.Connect.ServerVerify, t, at + ".connect", file);
    }
    return out;
}

std::vector<Message> nearMissWarnings(const std::vector<UnknownKey>& keys, const Config& config,
                                      const std::string& file) {
    std::vector<Message> out;
    for (UnknownEntry& e : unknownEntries(keys, config, file)) {
        if (e.near_miss && !e.refusal) out.push_back(std::move(e.message));
    }
    return out;
}

std::vector<Refusal> startRefusals(const std::vector<UnknownKey>& keys, const Config& config, const std::string& file) {
    std::vector<Refusal> out;
    for (UnknownEntry& e : unknownEntries(keys, config, file)) {
        if (e.refusal) out.push_back(Refusal{std::move(e.at), std::move(*e.refusal)});
    }
    return out;
}

}  // namespace vextrolan

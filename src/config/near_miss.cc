/*
 * Compares the keys and policy words of a loaded configuration with the known ones and turns
 * mismatches into messages, with a suggestion where a known spelling is near. Both public message
 * functions run the same walk and differ in one flag, which decides whether entries with no near
 * match are reported too. Messages about keys come first, in the order the keys were given, then
 * those about policy words, tunnel by tunnel.
 */
#include "config/near_miss.h"

#include "common/text.h"

namespace vextrolan {

namespace {

constexpr int kNearest = 2;

// Entries in these lists must be lower-case: checkWord folds the configured word and then compares
// it exactly with them.
const std::vector<std::string> kClientAuthWords{"request", "any", "optional", "required"};
const std::vector<std::string> kClientVerifyWords{"cert"};
const std::vector<std::string> kServerVerifyWords{"skip", "cert"};

std::string placeText(const std::string& place) { return place.empty() ? "the top level" : place; }

void checkWord(std::vector<Message>& out, bool all, const char* what, const std::string& word,
               const std::vector<std::string>& known, const std::string& place, const std::string& file) {
    std::string w = lowerUnicode(trimUnicodeSpace(word));
    // A blank word counts as not set, so it gives no message even when all is true.
    if (w.empty()) return;
    for (const std::string& k : known) {
        if (w == k) return;
    }
    // For client-verify, "crt" is one edit from "cert" and gets the suggestion in either mode,
    // while "banana" is reported only when all is true. The message quotes the word as configured,
    // not the folded copy.
    if (std::optional<std::string> meant = nearMiss(w, known)) {
        out.push_back(Message{"Unknown %s word \"%s\" in %s of file %s; did you mean \"%s\"?",
                              {std::string(what), word, place, file, *meant}, std::nullopt});
    } else if (all) {
        out.push_back(Message{"Unknown %s word \"%s\" in %s of file %s.", {std::string(what), word, place, file},
                              std::nullopt});
    }
}

std::vector<Message> unknownMessages(bool all, const std::vector<UnknownKey>& keys, const Config& config,
                                     const std::string& file) {
    std::vector<Message> out;
    for (const UnknownKey& k : keys) {
        if (std::optional<std::string> meant = nearMiss(k.key, k.known)) {
            out.push_back(Message{"Unknown key \"%s\" in %s of file %s; did you mean \"%s\"?",
                                  {k.key, placeText(k.place), file, *meant}, std::nullopt});
        } else if (all) {
            out.push_back(Message{"Unknown key \"%s\" in %s of file %s.", {k.key, placeText(k.place), file},
                                  std::nullopt});
        }
    }
    // Policy words exist only inside tunnels, so without a tunnel list the key messages are the
    // whole result.
    if (!config.Tunnels) return out;
    for (std::size_t i = 0; i < config.Tunnels->size(); ++i) {
        const Tunnel& t = (*config.Tunnels)[i];
        const std::string at = "tunnels[" + std::to_string(i) + "]";
        checkWord(out, all, "client-auth", t.Listen.ClientAuth, kClientAuthWords, at + ".listen", file);
        checkWord(out, all, "client-verify", t.Listen.ClientVerify, kClientVerifyWords, at + ".listen", file);
        checkWord(out, all, "server-verify", t.Connect.ServerVerify, kServerVerifyWords, at + ".connect", file);
    }
    return out;
}

}  // namespace

std::optional<std::string> nearMiss(std::string_view word, std::span<const std::string> known) {
    const std::string folded = foldCase(word);
    std::optional<std::string> best;
    // Starting one above the limit lets the strict comparison below enforce two rules at once: a
    // distance of 3 is not accepted, and a later word at an equal distance does not replace an
    // earlier one.
    std::size_t best_distance = kNearest + 1;
    for (const std::string& k : known) {
        std::size_t d = editDistance(folded, foldCase(k));
        if (d < best_distance) {
            best_distance = d;
            // Keeps the known word in its own spelling, since the folded form serves only the
            // comparison.
            best = k;
        }
    }
    return best;
}

std::vector<Message> nearMissWarnings(const std::vector<UnknownKey>& keys, const Config& config,
                                      const std::string& file) {
    return unknownMessages(false, keys, config, file);
}

std::vector<Message> unknownEntries(const std::vector<UnknownKey>& keys, const Config& config, const std::string& file) {
    return unknownMessages(true, keys, config, file);
}

}  // namespace vextrolan

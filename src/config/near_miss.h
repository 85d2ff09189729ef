// Keys and policy words that the program does not know. A misspelled "address" is ignored like any
// unknown key and gets a warning naming what it was probably meant to be. A misspelled key that
// turns TLS, client certificates, pinning or a CA list on, or a "client-auth" or "client-verify"
// word the program does not know, would leave a side unprotected or a client unchecked: those stop
// the start instead.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "config/model.h"

namespace vextrolan {

struct UnknownKey {
    std::string place;  // "" for the top level, "tunnels[0].listen" and so on
    std::string key;    // as written
    std::vector<std::string> known;
};

// Where an unknown key or word stands in the file.
struct EntryAt {
    std::string place;                // the record's place, as in UnknownKey
    std::string key;                  // the unknown key, or the key whose value the word is
    std::optional<std::string> word;  // the word as written, for a word
};

// One unknown key or policy word (client-auth, client-verify, server-verify, compared lower-cased
// and trimmed).
struct UnknownEntry {
    EntryAt at;
    Message message;                 // "Unknown key ..." or "Unknown client-auth word ...", with what was meant
    bool near_miss = false;          // within the near-miss distance of a known key or word
    std::optional<Message> refusal;  // set when the entry stops the start: the abort's message
};

// A key or word that stops the start (exit status 2), with the abort's message.
struct Refusal {
    EntryAt at;
    Message message;
};

// The known word nearest to word, case ignored (the first in the list's order on a tie): within two
// edits, or one for a known word of three characters or fewer, so that short keys and words such
// as "no" or a comment key are not taken for "any" or "ca". None when nothing is that near.
std::optional<std::string> nearMiss(std::string_view word, std::span<const std::string> known);

// Every unknown key, in the order the reader met them, then every unknown word, tunnel by tunnel:
// what strict mode refuses and the check reports.
std::vector<UnknownEntry> unknownEntries(const std::vector<UnknownKey>& keys, const Config& config,
                                         const std::string& file);

// One warning for each near miss that does not stop the start; other unknown keys stay silent, so
// comment keys and keys of newer versions say nothing.
std::vector<Message> nearMissWarnings(const std::vector<UnknownKey>& keys, const Config& config,
                                      const std::string& file);

// What stops every start, strict or not, in the order of unknownEntries: a near miss of a listen
// record's "certs", "client-auth", "client-verify" or "ca", or of a connect record's "tls", "ca" or
// "certs" (with the near-miss text as the abort's message), and a client-auth word other than
// "request", "any", "optional", "required", "none", "no" and the empty word, or a client-verify
// word other than "cert", "none" and the empty word ("Tunnel %s listen settings is invalid." with
// the word and the allowed ones as its error).
std::vector<Refusal> startRefusals(const std::vector<UnknownKey>& keys, const Config& config, const std::string& file);

}  // namespace vextrolan

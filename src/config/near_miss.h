// Keys and policy words that are not known but look like a slip of the keyboard: a misspelled
// "address" or "certs" is ignored like any unknown key, and an unknown "client-auth" word asks for no
// certificate, so the operator is told what it was probably meant to be.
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

// The known word nearest to word within an edit distance of 2, case ignored (the first in the
// list's order on a tie); none when nothing is that near.
std::optional<std::string> nearMiss(std::string_view word, std::span<const std::string> known);

// One warning for each unknown key and each unknown policy word (client-auth, client-verify,
// server-verify, compared lower-cased and trimmed) that is a near miss of a known one; others stay
// silent, so comment keys and keys of newer versions say nothing.
std::vector<Message> nearMissWarnings(const std::vector<UnknownKey>& keys, const Config& config,
                                      const std::string& file);

// Every unknown key and policy word, the near misses with what they were probably meant to be:
// what strict mode refuses.
std::vector<Message> unknownEntries(const std::vector<UnknownKey>& keys, const Config& config, const std::string& file);

}  // namespace vextrolan

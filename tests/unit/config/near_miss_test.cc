#include "config/near_miss.h"

#include <gtest/gtest.h>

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
        Miss{"CERTZ", &kListen, "certs"}, Miss{"adress", &kListen, "address"},
        Miss{"requird", &kPolicies, "required"}, Miss{"crt", &kListen, "port"},
        // Known words of three characters or fewer: one edit, not two.
        Miss{"cas", &kListen, "ca"}, Miss{"tl", &kConnect, "tls"},
        Miss{"ssl", &kConnect, nullptr}, Miss{"cn", &kListen, "ca"},
        Miss{"no", &kPolicies, nullptr}, Miss{"none", &kPolicies, nullptr},
        // Comment keys are far from every key.
        Miss{"_note", &kListen, nullptr}, Miss{"comment", &kListen, nullptr},
        Miss{"//", &kConnect, nullptr}));

}  // namespace
}  // namespace vextrolan

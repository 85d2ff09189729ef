/*
 * Parses a revision stamp and keeps the largest revision seen in one shared number, so stamps may
 * be passed in any order.
 */
#include "common/version.h"

#include <charconv>

namespace vextrolan {

std::int64_t buildNumber = 0;

void GetBuild(std::string_view stamp) {
    size_t colon = stamp.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = stamp.substr(colon + 1);
    if (rest.empty()) return;
    rest.remove_suffix(1);  // the closing "$"
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    std::int64_t rev = 0;
    std::string_view digits = rest;
    // from_chars accepts no plus sign, so one is dropped; "+-5" keeps its plus, fails to parse and
    // counts as 0.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rev);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) rev = 0;
    if (rev > buildNumber) buildNumber = rev;
}

}  // namespace vextrolan

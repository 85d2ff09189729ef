/*
 * Turns a string of "key: value" items separated by semicolons into changes on a TLSSettings
 * record. applyCustom cuts out each item, folds the case of its key and picks the branch for it;
 * the small converters map names to numbers or booleans and return nothing for a name they don't
 * know, which ends the parse with an error. The record is changed in place as items succeed, so a
 * failed call can leave it partly updated. The one piece of shared state is an atomic counter of
 * runs.
 */
#include "tls/custom.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/printf_format.h"
#include "common/text.h"

namespace vextrolan {

namespace {

// Lower-case suite names to IANA numbers.
const std::map<std::string, std::uint16_t, std::less<>> cipherSuiteNames = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
};

std::atomic<std::uint64_t> parses{0};

// Expects lower-case input: "tls1.2" gives 0x0303, "TLS1.2" gives nothing. No result is 0, which
// the version range in negotiation.cc reads as "not set".
std::optional<std::uint16_t> versionNumber(std::string_view lowered) {
    if (lowered == "ssl3.0") return 0x0300;
    if (lowered == "tls1.0") return 0x0301;
    if (lowered == "tls1.1") return 0x0302;
    if (lowered == "tls1.2") return 0x0303;
    if (lowered == "tls1.3") return 0x0304;
    return std::nullopt;
}

// Each number returned here needs a case in groupNid of negotiation.cc; one without it would put
// NID_undef into the library's group list.
std::optional<std::uint16_t> curveNumber(std::string_view lowered) {
    if (lowered == "p256") return 23;
    if (lowered == "p384") return 24;
    if (lowered == "p521") return 25;
    if (lowered == "x25519") return 29;
    return std::nullopt;
}

// Case matters here, unlike for keys: "True" is refused, so callers pass the value as typed and
// not its lowered copy.
std::optional<bool> exactBool(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

Error invalidSetting(std::string_view format, const std::string& value) { return Error(formatText(format, {value})); }

}  // namespace

std::uint64_t customParseCount() { return parses.load(std::memory_order_relaxed); }

// For example, "MinVersion: TLS1.2; curvePreferences: P256, x25519" sets min_version to 0x0303 and
// the curves to 23, 29. A repeated key simply overwrites, so the last mention wins.
Status applyCustom(std::string_view custom, TLSSettings& settings) {
    // Counted before any item is read, so a parse that fails counts too. Relaxed order is enough
    // because no other data is published through the counter.
    parses.fetch_add(1, std::memory_order_relaxed);
    for (std::string_view item : splitOn(custom, ";")) {
        // Only the first colon separates, so a value may itself contain colons.
        std::size_t colon = item.find(':');
        // An item without a colon, such as a blank one, is skipped without an error.
        if (colon == std::string::npos) continue;
        std::string key = lowerUnicode(trimUnicodeSpace(std::string_view(item).substr(0, colon)));
        std::string value(trimUnicodeSpace(std::string_view(item).substr(colon + 1)));
        std::string lowered = lowerUnicode(value);

        if (key == "maxversion" || key == "minversion") {
            std::optional<std::uint16_t> v = versionNumber(lowered);
            if (!v) {
                return invalidSetting(key == "maxversion" ? "Invalid custom setting: \"maxVersion: %s\""
                                                          : "Invalid custom setting: \"minVersion: %s\"",
                                      value);
            }
            (key == "maxversion" ? settings.max_version : settings.min_version) = *v;
        } else if (key == "ciphersuites") {
            // Collected aside, so an unknown name leaves the record's earlier list untouched.
            // Names come from the lowered value, so the error shows them in lower case.
            std::vector<std::uint16_t> suites;
            for (std::string_view part : splitOn(lowered, ",")) {
                std::string name(trimUnicodeSpace(part));
                auto found = cipherSuiteNames.find(name);
                if (found == cipherSuiteNames.end()) {
                    return invalidSetting("Invalid custom setting: \"cipherSuites: %s\"", name);
                }
                suites.push_back(found->second);
            }
            // Once assigned, the list replaces the listener's default suites in setNegotiation.
            // Order and repeats are kept as written.
            settings.cipher_suites = std::move(suites);
        } else if (key == "curvepreferences") {
            std::vector<std::uint16_t> curves;
            // Split from the value as typed and lowered only for the lookup, so the error repeats
            // the user's spelling.
            for (std::string_view part : splitOn(value, ",")) {
                std::string name(trimUnicodeSpace(part));
                std::optional<std::uint16_t> id = curveNumber(lowerUnicode(name));
                if (!id) return invalidSetting("Invalid custom setting: \"CurvePreferences: %s\"", name);
                curves.push_back(*id);
            }
            settings.curve_preferences = std::move(curves);
        } else if (key == "nextprotos") {
            std::vector<std::string> protos;
            // Protocol names keep their case because the ALPN selection compares bytes. Their
            // lengths are not checked here; validProtocols has that rule.
            for (std::string_view part : splitOn(value, ",")) protos.emplace_back(trimUnicodeSpace(part));
            settings.next_protos = std::move(protos);
        } else if (key == "sessionticketsdisabled") {
            std::optional<bool> b = exactBool(value);
            if (!b) return invalidSetting("Invalid custom setting: \"SessionTicketsDisabled: %s\"", value);
            settings.session_tickets_disabled = *b;
        } else if (key == "dynamicrecordsizingdisabled") {
            std::optional<bool> b = exactBool(value);
            if (!b) return invalidSetting("Invalid custom setting: \"DynamicRecordSizingDisabled: %s\"", value);
            settings.dynamic_record_sizing_disabled = *b;
        } else {
            // An item with nothing before its colon also ends here, with an empty key in the
            // message.
            return invalidSetting("Unknown custom setting: \"%s\"", key);
        }
    }
    return std::nullopt;
}

}  // namespace vextrolan

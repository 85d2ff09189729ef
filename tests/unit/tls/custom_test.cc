#include "tls/custom.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

using Suites = std::vector<std::uint16_t>;
using Protos = std::vector<std::string>;

struct CustomCase {
    const char* name;
    const char* custom;
    const char* error;  // nullptr: accepted
    // May be empty when only the message matters. It also runs after an expected error, which lets
    // a case look at what was applied before the failure.
    std::function<void(const TLSSettings&)> check;
};

class ApplyCustom : public ::testing::TestWithParam<CustomCase> {};

TEST_P(ApplyCustom, SetsRecordOrReportsMessage) {
    const CustomCase& c = GetParam();
    TLSSettings s;
    // A Status holds a value when something went wrong, so has_value() being true means failure.
    Status err = applyCustom(c.custom, s);
    if (c.error) {
        // This has to stop the test, since the next line dereferences err.
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->text, c.error);
    } else {
        EXPECT_FALSE(err.has_value()) << err->text;
    }
    // Calling an empty std::function throws, hence the test first.
    if (c.check) c.check(s);
}

// Describes a record no item has changed. Version 0 means unset, and the three lists are absent,
// which differs from being present but empty.
void untouched(const TLSSettings& s) {
    EXPECT_EQ(s.min_version, 0);
    EXPECT_EQ(s.max_version, 0);
    EXPECT_FALSE(s.cipher_suites);
    EXPECT_FALSE(s.curve_preferences);
    EXPECT_FALSE(s.next_protos);
    EXPECT_FALSE(s.session_tickets_disabled);
    EXPECT_FALSE(s.dynamic_record_sizing_disabled);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ApplyCustom,
    ::testing::Values(
        CustomCase{"EmptyString", "", nullptr, untouched},
        CustomCase{"BlanksAndSemicolonsOnly", " ; ;\t; ", nullptr, untouched},
        CustomCase{"ItemWithoutColonIsPassedOver", "minVersion", nullptr, untouched},
        CustomCase{"VersionsAnyCase", "minVersion: TLS1.2; maxVersion:tls1.3", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.min_version, 0x0303);
                       EXPECT_EQ(s.max_version, 0x0304);
                   }},
        CustomCase{"KeyCaseAndBlanksIgnored", "  MAXVERSION \t:  ssl3.0 ", nullptr,
                   [](const TLSSettings& s) { EXPECT_EQ(s.max_version, 0x0300); }},
        CustomCase{"AllVersionWords", "minversion:tls1.0;maxversion:tls1.1", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.min_version, 0x0301);
                       EXPECT_EQ(s.max_version, 0x0302);
                   }},
        CustomCase{"BadMaxVersionKeepsValueAsWritten", "maxVersion: TLS1.4",
                   "Invalid custom setting: \"maxVersion: TLS1.4\"", nullptr},
        CustomCase{"BadMaxVersionLower", "maxversion:tls1.4", "Invalid custom setting: \"maxVersion: tls1.4\"",
                   nullptr},
        CustomCase{"BadMinVersion", "MinVersion: SSL2 ", "Invalid custom setting: \"minVersion: SSL2\"", nullptr},
        CustomCase{"SuitesAnyCaseInOrder",
                   "cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256 , ecdhe_ecdsa-aes_128_gcm_sha256", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.cipher_suites, (Suites{0xC02F, 0xC02B}));
                   }},
        CustomCase{"UnavailableSuitesAreAccepted", "ciphersuites:rsa-rc4_128_sha,ecdhe_rsa-3des_ede_cbc_sha", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.cipher_suites, (Suites{0x0005, 0xC012}));
                   }},
        CustomCase{"IanaSuiteNameFailsLowerCased", "cipherSuites: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                   "Invalid custom setting: \"cipherSuites: tls_ecdhe_rsa_with_aes_128_gcm_sha256\"", nullptr},
        CustomCase{"EmptySuiteValue", "cipherSuites:", "Invalid custom setting: \"cipherSuites: \"", nullptr},
        CustomCase{"FirstBadSuiteNamed", "cipherSuites: rsa-aes_128_cbc_sha, Foo ,bar",
                   "Invalid custom setting: \"cipherSuites: foo\"", nullptr},
        CustomCase{"Curves", "curvePreferences: X25519, P256,p384 ,P521", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.curve_preferences, (Suites{29, 23, 24, 25}));
                   }},
        CustomCase{"BadCurveKeepsCase", "curvePreferences: X25519, P-256",
                   "Invalid custom setting: \"CurvePreferences: P-256\"", nullptr},
        CustomCase{"EmptyCurveValue", "curvepreferences: ", "Invalid custom setting: \"CurvePreferences: \"", nullptr},
        CustomCase{"ProtosKeepCaseAndEmptyParts", "nextProtos: h2 , Spdy/3,", nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.next_protos, (Protos{"h2", "Spdy/3", ""}));
                   }},
        CustomCase{"FurtherColonsBelongToValue", "nextprotos: a:b", nullptr,
                   [](const TLSSettings& s) { EXPECT_EQ(s.next_protos, (Protos{"a:b"})); }},
        CustomCase{"TicketValueCaseMatters", "sessionTicketsDisabled: True",
                   "Invalid custom setting: \"SessionTicketsDisabled: True\"", nullptr},
        CustomCase{"TicketKeyCaseDoesNot", "SESSIONTICKETSDISABLED: true", nullptr,
                   [](const TLSSettings& s) { EXPECT_TRUE(s.session_tickets_disabled); }},
        CustomCase{"RecordSizing", "dynamicRecordSizingDisabled:true", nullptr,
                   [](const TLSSettings& s) { EXPECT_TRUE(s.dynamic_record_sizing_disabled); }},
        CustomCase{"BadRecordSizing", "dynamicRecordSizingDisabled: yes",
                   "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\"", nullptr},
        CustomCase{"UnknownKeyLowerCased", " Tickets : 1", "Unknown custom setting: \"tickets\"", nullptr},
        CustomCase{"UnicodeBlanksTrimmedAndKeyLowerCased", "\xc2\xa0\xe3\x80\x80\xc3\x84X\xe2\x80\x83: 1",
                   "Unknown custom setting: \"\xc3\xa4x\"", nullptr},
        CustomCase{"ItemsBeforeFailureStayApplied", "maxVersion: tls1.2; foo: bar; minVersion: tls1.3",
                   "Unknown custom setting: \"foo\"",
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.max_version, 0x0303);
                       EXPECT_EQ(s.min_version, 0);
                   }},
        CustomCase{"LaterItemReplacesList",
                   "nextProtos: a,b; nextProtos: c; cipherSuites: rsa-aes_128_cbc_sha; "
                   "cipherSuites: rsa-aes_256_cbc_sha",
                   nullptr,
                   [](const TLSSettings& s) {
                       EXPECT_EQ(s.next_protos, (Protos{"c"}));
                       EXPECT_EQ(s.cipher_suites, (Suites{0x0035}));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

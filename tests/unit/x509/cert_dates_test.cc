#include "x509/cert_dates.h"

#include <gtest/gtest.h>

#include "common/printf_format.h"
#include "support/dated_certificate.h"

namespace vextrolan {
namespace {

constexpr std::int64_t kJan2020 = 1577836800;  // 2020-01-01 00:00:00 UTC
constexpr std::int64_t kFeb2020 = 1580515200;  // 2020-02-01 00:00:00 UTC

CertificateDates datesOf(const std::string& pem) {
    std::vector<Result<CertificateDates>> all = caTextDates(pem);
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.at(0).ok()) << all.at(0).error().text;
    return *all.at(0);
}

TEST(CertificateDates, ReadsSubjectAndBothDates) {
    CertificateDates d = datesOf(testing_files::datedCertificatePem("dated.test", kJan2020, kFeb2020 + 61));
    EXPECT_EQ(d.subject, "CN=dated.test");
    EXPECT_EQ(d.not_before, kJan2020);
    EXPECT_EQ(d.not_before_text, "2020-01-01 00:00:00 UTC");
    EXPECT_EQ(d.not_after, kFeb2020 + 61);
    EXPECT_EQ(d.not_after_text, "2020-02-01 00:01:01 UTC");
}

struct ValidityCase {
    const char* name;
    std::int64_t now;
    const char* warning;  // nullptr: none
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class ValidityWarning : public ::testing::TestWithParam<ValidityCase> {};

// Both ends of the validity are seconds inside it.
TEST_P(ValidityWarning, OnlyOutsideBothEnds) {
    const ValidityCase& c = GetParam();
    static const CertificateDates d = datesOf(testing_files::datedCertificatePem("dated.test", kJan2020, kFeb2020));
    std::optional<Message> m = validityWarning(d, "<a:1 -> b:2>", c.now);
    if (c.warning == nullptr) {
        EXPECT_FALSE(m) << m->format;
        return;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(formatText(m->format, m->args), c.warning);
    EXPECT_FALSE(m->error);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ValidityWarning,
    ::testing::Values(
        ValidityCase{"SecondBeforeStart", kJan2020 - 1,
                     "Certificate CN=dated.test of tunnel <a:1 -> b:2> is not valid before 2020-01-01 00:00:00 UTC."},
        ValidityCase{"FirstSecond", kJan2020, nullptr}, ValidityCase{"LastSecond", kFeb2020, nullptr},
        ValidityCase{"SecondAfterEnd", kFeb2020 + 1,
                     "Certificate CN=dated.test of tunnel <a:1 -> b:2> expired on 2020-02-01 00:00:00 UTC."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

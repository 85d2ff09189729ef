#include "common/text.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct FoldCase {
    const char* in;
    const char* trimmed;
    const char* lowered;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class TextFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(TextFold, TrimsUnicodeSpaceAndLowersUnicodeLetters) {
    EXPECT_EQ(trimUnicodeSpace(GetParam().in), GetParam().trimmed);
    EXPECT_EQ(lowerUnicode(GetParam().in), GetParam().lowered);
}

INSTANTIATE_TEST_SUITE_P(
    Words, TextFold,
    ::testing::Values(FoldCase{" \tRequired\r\n", "Required", " \trequired\r\n"},
                      FoldCase{"\u00a0\u3000Any\u2009", "Any", "\u00a0\u3000any\u2009"},
                      FoldCase{"ÉTÉ Ǆ Σ", "ÉTÉ Ǆ Σ", "été ǆ σ"},
                      FoldCase{"\xff A \xc3", "\xff A \xc3", "\xff a \xc3"},
                      FoldCase{"a\u200bb", "a\u200bb", "a\u200bb"},  // zero-width space is not white space
                      FoldCase{"  ", "", "  "}, FoldCase{"", "", ""},
                      // Ends that are not UTF-8 stop the trim, and so does a space sequence cut short.
                      FoldCase{"\x80\u2028", "\x80", "\x80\u2028"},
                      FoldCase{"\u2028\xe2\x80", "\xe2\x80", "\u2028\xe2\x80"},
                      FoldCase{"\xa0 x \u00a0\xa0", "\xa0 x \u00a0\xa0", "\xa0 x \u00a0\xa0"},
                      FoldCase{"\U0001F600\u3000", "\U0001F600", "\U0001F600\u3000"},
                      FoldCase{"\u00a0", "", "\u00a0"}));

}  // namespace
}  // namespace vextrolan

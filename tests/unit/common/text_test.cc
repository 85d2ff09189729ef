/*
 * Checks the helpers for trimming, lowering, case folding and edit distance against tables of
 * literal inputs. Trimming and lowering share one table, and both run on the raw input, so the
 * lowered column still has its outer white space. Several rows hold bytes that are not valid
 * UTF-8, which have to come through unchanged.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct FoldCase {
    const char* in;
    const char* trimmed;
    const char* lowered;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failure would dump the struct's bytes, which are only pointers.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class TextFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(TextFold, TrimsUnicodeSpaceAndLowersUnicodeLetters) {
    EXPECT_EQ(trimUnicodeSpace(GetParam().in), GetParam().trimmed);
    EXPECT_EQ(lowerUnicode(GetParam().in), GetParam().lowered);
}

// U+00A0 is the two bytes C2 A0, so a bare A0 is no space: in the row that ends in U+00A0 and then
// A0, the stray byte is the end of the text and keeps the real space before it from being trimmed.
INSTANTIATE_TEST_SUITE_P(
    Words, TextFold,
    ::testing::Values(FoldCase{" \tRequired\r\n", "Required", " \trequired\r\n"},
                      FoldCase{"\u00a0\u3000Any\u2009", "Any", "\u00a0\u3000any\u2009"},
                      FoldCase{"ÉTÉ Ǆ Σ", "ÉTÉ Ǆ Σ", "été ǆ σ"}, FoldCase{"\xff A \xc3", "\xff A \xc3", "\xff a \xc3"},
                      FoldCase{"a\u200bb", "a\u200bb", "a\u200bb"},  // zero-width space is not white space
                      FoldCase{"  ", "", "  "}, FoldCase{"", "", ""},
                      // Ends that are not UTF-8 stop the trim, and so does a space sequence cut short.
                      FoldCase{"\x80\u2028", "\x80", "\x80\u2028"},
                      FoldCase{"\u2028\xe2\x80", "\xe2\x80", "\u2028\xe2\x80"},
                      FoldCase{"\xa0 x \u00a0\xa0", "\xa0 x \u00a0\xa0", "\xa0 x \u00a0\xa0"},
                      FoldCase{"\U0001F600\u3000", "\U0001F600", "\U0001F600\u3000"}, FoldCase{"\u00a0", "", "\u00a0"},
                      // Bytes F5..FF start no sequence, so nothing after them is taken for one.
                      FoldCase{"\xf8\x80\x80 A", "\xf8\x80\x80 A", "\xf8\x80\x80 a"}));

// Simple folding maps one code point to one, so U+1E9E gives U+00DF and not "ss", and U+0130 stays
// because its foldings are full or Turkic ones. It is not plain lowering either: final sigma
// U+03C2 becomes U+03C3, and the small Cherokee letter U+AB70 goes to the capital U+13A0.
TEST(FoldCase, FoldsAsUnicodeSimpleCaseFoldingDoes) {
    const std::pair<const char*, const char*> cases[] = {{"Client-AUTH", "client-auth"},
                                                         {"\u212Aey", "key"},
                                                         {"\u017Ferver-name", "server-name"},
                                                         {"\u00B5", "\u03BC"},
                                                         {"\u03C2\u03A3", "\u03C3\u03C3"},
                                                         {"\u0130", "\u0130"},
                                                         {"\u1E9E", "\u00DF"},
                                                         {"\u13A0\uAB70", "\u13A0\u13A0"},
                                                         {"\xff K \xc3", "\xff k \xc3"},
                                                         {"", ""}};
    for (const auto& [in, folded] : cases) EXPECT_EQ(foldCase(in), folded) << in;
}

struct Distance {
    const char* a;
    const char* b;
    std::size_t edits;
};

void PrintTo(const Distance& c, std::ostream* os) { *os << '"' << c.a << "\" to \"" << c.b << '"'; }

class EditDistance : public ::testing::TestWithParam<Distance> {};

// Both directions are asked because the distance has to be symmetric: "adress" to "address" is an
// insertion, the way back a deletion, and each costs 1.
TEST_P(EditDistance, CountsASwapOfNeighboursAsOneEditEitherWay) {
    EXPECT_EQ(editDistance(GetParam().a, GetParam().b), GetParam().edits);
    EXPECT_EQ(editDistance(GetParam().b, GetParam().a), GetParam().edits);
}

INSTANTIATE_TEST_SUITE_P(Words, EditDistance,
                         ::testing::Values(Distance{"tsl", "tls", 1}, Distance{"client-auht", "client-auth", 1},
                                           Distance{"ac", "ca", 1}, Distance{"certz", "certs", 1},
                                           Distance{"adress", "address", 1}, Distance{"kitten", "sitting", 3},
                                           Distance{"", "tls", 3}, Distance{"tls", "tls", 0},
                                           // Two swaps, or a swap and a substitution elsewhere.
                                           Distance{"abcd", "badc", 2}, Distance{"tslx", "tlsy", 2},
                                           // A swapped pair is not edited again: "ca" to "abc" is three edits, not two.
                                           Distance{"ca", "abc", 3}, Distance{"no", "any", 2}));

}  // namespace
}  // namespace vextrolan

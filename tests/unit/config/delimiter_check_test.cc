#include "config/delimiter_check.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

struct CheckCase {
    const char* built;
    const char* piece;
    const char* error;  // empty when the piece is accepted
};

std::ostream& operator<<(std::ostream& os, const CheckCase& c) {
    return os << "built=[" << c.built << "] piece=[" << c.piece << "]";
}

class DelimiterCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(DelimiterCheck, AcceptsOrNamesTheLineAndFile) {
    const CheckCase& c = GetParam();
    Status err = checkJsonError(c.built, c.piece, "conf/main.json", 7);
    if (*c.error == '\0') {
        EXPECT_FALSE(err) << err->text;
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, std::string(c.error) + " in line 7 of file conf/main.json");
        EXPECT_EQ(err->where.file, "conf/main.json");
        EXPECT_EQ(err->where.line, 7);
    }
}

constexpr const char* kQuote = "Invalid quotatine mark (\")";
constexpr const char* kComma = "Invalid comma (,)";
constexpr const char* kColon = "Invalid colon (:)";
constexpr const char* kLeft = "Invalid left delimiter ({[)";
constexpr const char* kRight = "Invalid right delimiter (}])";

INSTANTIATE_TEST_SUITE_P(
    Table, DelimiterCheck,
    ::testing::Values(
        // Blank pieces are never checked.
        CheckCase{"{\"a\": 1", "  \t ", ""}, CheckCase{":", "", ""},
        // A quote follows a separator or an opening bracket.
        CheckCase{"", "\"a\": 1", ""}, CheckCase{"{\"a\": 1,  ", "  \"b\"", ""}, CheckCase{"{\"a\":", "\"x\"", ""},
        CheckCase{"[", "\"x\"", ""}, CheckCase{"{", "\"x\"", ""}, CheckCase{"{\"a\": 1", "\"b\": 2", kQuote},
        CheckCase{"{\"a\": \"x\"", "\"b\"", kQuote}, CheckCase{"[]", "\"b\"", kQuote},
        // A comma follows a value.
        CheckCase{"", ",", ""}, CheckCase{"[1", ",", ""}, CheckCase{"[\"a\"", ",", ""}, CheckCase{"[[]", ",", ""},
        CheckCase{"[{}", ",", ""}, CheckCase{"[false", ",", ""}, CheckCase{"[ TRUE ", ",", ""},
        CheckCase{"[Null", ",", ""}, CheckCase{"[1,", ",", kComma}, CheckCase{"{", ",", kComma},
        CheckCase{"[", ",", kComma}, CheckCase{"{\"a\":", ",", kComma}, CheckCase{"true", ",", kComma},
        CheckCase{"[nul", ",", kComma},
        // A colon follows a key's closing quote.
        CheckCase{"{\"a\"", ": 1", ""}, CheckCase{"{\"a\"  \n", ":1", ""}, CheckCase{"", ":", kColon},
        CheckCase{"{a", ":", kColon}, CheckCase{"{\"a\":", ":", kColon},
        // An opening bracket follows a separator or an opening square bracket.
        CheckCase{"", "{", ""}, CheckCase{"", "[", ""}, CheckCase{"[1,", "{", ""}, CheckCase{"{\"a\":", "[", ""},
        CheckCase{"[", "[", ""}, CheckCase{"[", "{", ""}, CheckCase{"{", "{", kLeft}, CheckCase{"{", "[", kLeft},
        CheckCase{"[1", "[", kLeft}, CheckCase{"{\"a\"", "{", kLeft}, CheckCase{"[true", "{", kLeft},
        // A closing bracket follows a value or an opening bracket.
        CheckCase{"", "}", ""}, CheckCase{"", "]", ""}, CheckCase{"[1", "]", ""}, CheckCase{"[\"a\"", "]", ""},
        CheckCase{"[", "]", ""}, CheckCase{"{", "}", ""}, CheckCase{"[[]", "]", ""}, CheckCase{"[{}", "}", ""},
        CheckCase{"[true", "]", ""}, CheckCase{"[FALSE", "]", ""}, CheckCase{"[null", "]", ""},
        CheckCase{"[1,", "]", kRight}, CheckCase{"{\"a\":", "}", kRight}, CheckCase{"null", "}", kRight},
        // Unicode white space around the piece and the text built so far is trimmed like ASCII blanks.
        CheckCase{"[1,\u00a0", "\u2028]", kRight}, CheckCase{"[1\u3000", "\u00a0,", ""},
        CheckCase{"{\"a\"\u2029", "\u00a0:1", ""},
        // Anything else is left to the JSON reader.
        CheckCase{"{\"a\": 1", "true", ""}, CheckCase{"{\"a\": 1", "42", ""}, CheckCase{":", "x", ""}));

}  // namespace
}  // namespace vextrolan

/*
 * Checks the layout of JSON text for a terminal. multiLines breaks a long value to fit beside its
 * key, decodeEscapeText turns three escapes back into characters, and ColorJSON and PlainJSON lay
 * out whole texts line by line with the same wrapping and decoding, with and without colour codes.
 * The expected strings are assembled from P, L and Key, apart from a few sequences spelled out in
 * full. Widths are counted in bytes, colour codes excluded.
 */
#include "console/json_layout.h"

#include <gtest/gtest.h>

namespace vextrolan {
namespace {

// The painted forms: one coloured stretch, and a line ending with one.
std::string P(const std::string& code, const std::string& text) { return "\x1b[" + code + "m" + text + "\x1b[0m"; }
// The reset comes before the line break, so no colour runs into the next line.
std::string L(const std::string& code, const std::string& text) { return P(code, text) + "\n"; }
// A key and its ": " share one reset.
std::string Key(const std::string& key, const std::string& code = "34") {
    return "\x1b[" + code + "m" + key + "\x1b[31;1m: \x1b[0m";
}
// After a member or element value the comma's colour codes are written even when there is no
// comma; kNoComma is that empty stretch with its line break.
const std::string kComma = L("31;1", ",");
const std::string kNoComma = L("31;1", "");
std::string sp(size_t n) { return std::string(n, ' '); }

struct WrapCase {
    const char* name;
    std::string text;
    int key_column;
    int width;
    std::string marker;
    std::string expected;
};

// gtest picks this up to print the parameter, so a failure shows the case name instead of the
// object's bytes.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class MultiLines : public ::testing::TestWithParam<WrapCase> {};

TEST_P(MultiLines, WrapsWithinTheWidth) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(multiLines(c.text, c.key_column, c.width, c.marker), c.expected);
}

// A value of n bytes with its quotes.
std::string quoted(size_t n, char fill = 'v') { return "\"" + std::string(n - 2, fill) + "\""; }

// 152 bytes with the quotes: at key column 26 and width 120, 92 fit the first line and 60 go to
// the second.
const std::string kLong = quoted(152);

// Two columns of the width are kept for the blank and the marker at a line's end. The first line
// holds width - key column - 2 bytes, here 120 - 26 - 2 = 92; later ones are indented by the key
// column or half the width, whichever is smaller, plus 1. For column 80 that is 61 blanks and 120
// - 61 - 2 = 57 bytes, so 200 bytes split into 38, 57, 57 and 48. Room 0 on the first line moves
// the text down, but at column 119 the room is -1 and the text stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiLines,
    ::testing::Values(
        // Key column 26 at width 120: 92 bytes on the first line, then 27 blanks and up to 91.
        WrapCase{"CustomKeyAtWidth120", kLong, 26, 120, "", kLong.substr(0, 92) + " \n" + sp(27) + kLong.substr(92)},
        WrapCase{"ExactFirstLineRoomStaysWhole", quoted(92), 26, 120, "", quoted(92)},
        WrapCase{"OneByteMoreMovesToTheNextLine", quoted(93), 26, 120, "",
                 quoted(93).substr(0, 92) + " \n" + sp(27) + "\""},
        WrapCase{"WidthZeroLeavesTextWhole", quoted(400), 26, 0, "", quoted(400)},
        // Past half the width the continuation indent stops at the middle.
        WrapCase{"DeepKeyIndentsAtHalfWidth", std::string(200, 'x'), 80, 120, "",
                 std::string(38, 'x') + " \n" + sp(61) + std::string(57, 'x') + " \n" + sp(61) + std::string(57, 'x') +
                     " \n" + sp(61) + std::string(48, 'x')},
        WrapCase{"NoFirstLineRoomStartsOnTheNextLine", "abc", 118, 120, "", " \n" + sp(61) + "abc"},
        WrapCase{"MarkerEndsEachWrappedLine", "abcdefghijklmno", 0, 10, "+", "abcdefgh +\n ijklmno"},
        WrapCase{"LineBreaksShowTheirEscape", "ab\ncd", 0, 120, "", "ab\\n \n cd"},
        WrapCase{"ChunkMaySplitACharacter", "aaaaaaa\xc3\xa9", 0, 10, "", "aaaaaaa\xc3 \n \xa9"},
        // Outside the usable bounds the text is left whole rather than looping or failing.
        WrapCase{"NoContinuationRoomLeavesTextWhole", std::string(50, 'x'), 3, 6, "", std::string(50, 'x')},
        WrapCase{"KeyColumnPastTheWidthLeavesTextWhole", std::string(50, 'x'), 119, 120, "", std::string(50, 'x')},
        WrapCase{"NegativeWidthLeavesTextWhole", std::string(50, 'x'), 0, -5, "", std::string(50, 'x')},
        WrapCase{"NegativeKeyColumnLeavesTextWhole", std::string(50, 'x'), -10, 20, "", std::string(50, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeEscapeText, UndoesOnlyTheThreeLowercaseEscapes) {
    EXPECT_EQ(decodeEscapeText("a\\u0026b\\u003cc\\u003ed"), "a&b<c>d");
    // Uppercase hex digits, other escapes and a cut-off escape stay as they are.
    EXPECT_EQ(decodeEscapeText("\\u003C\\u003E\\u0027\\n\\u00"), "\\u003C\\u003E\\u0027\\n\\u00");
    EXPECT_EQ(decodeEscapeText("\\u0026u003c\\u003c\\u0026"), "&u003c<&");
    EXPECT_EQ(decodeEscapeText(""), "");
}

struct LayoutCase {
    const char* name;
    std::string input;
    std::string colour;  // ColorJSON with the default key colour and width 120
    std::string plain;   // PlainJSON with width 120
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ColourAndPlainFollowTheLineRules) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(ColorJSON(c.input, "", 120), c.colour);
    EXPECT_EQ(PlainJSON(c.input, 120), c.plain);
}

// The key and its separator take 5 bytes, so 120 - 5 - 2 = 113 bytes fit the first line; the other
// 19 follow after 6 blanks.
const std::string kWide = quoted(132, 'a');

// Colour output ends with one more line break than plain output. Array lines are painted whole,
// indentation included, and not split at ": ", so true gets the general value colour there rather
// than 32. An element without a comma ends that mode, which is why the "cert" line after the brace
// is read as key and value. An escaped line break starts a new colour stretch and indents by the
// key column plus 1, here 9 + 1 = 10, while a wrap at the width stays inside one stretch.
INSTANTIATE_TEST_SUITE_P(
    Rules, Layout,
    ::testing::Values(
        LayoutCase{"CommentLines", "  // note: x\n# y", L("37", "  // note: x") + L("37", "# y") + "\n",
                   "  // note: x\n# y\n"},
        LayoutCase{"LoneBrackets", "{\n  [\n  ]\n}",
                   L("35;1", "{") + L("35;1", "  [") + L("35;1", "  ]") + L("35;1", "}") + "\n", "{\n  [\n  ]\n}\n"},
        LayoutCase{"ClosingBracketWithComma", "    ],\n  },",
                   "\x1b[35;1m    ]\x1b[31;1m,\x1b[0m\n\x1b[35;1m  }\x1b[31;1m,\x1b[0m\n\n", "    ],\n  },\n"},
        LayoutCase{"MemberValuesByKind",
                   "{\n    \"s\": \"x\\u0026y\\u003c\",\n    \"t\": true,\n    \"f\": false,\n    \"n\": null,\n"
                   "    \"i\": -42,\n    \"e\": [],\n    \"o\": {}\n}",
                   L("35;1", "{") + Key("    \"s\"") + P("38;5;33", "\"x&y<\"") + kComma + Key("    \"t\"") +
                       P("32", "true") + kComma + Key("    \"f\"") + P("32", "false") + kComma + Key("    \"n\"") +
                       P("38;5;209", "null") + kComma + Key("    \"i\"") + P("38;5;205", "-42") + kComma +
                       Key("    \"e\"") + P("35;1", "[]") + kComma + Key("    \"o\"") + P("35;1", "{}") + kNoComma +
                       L("35;1", "}") + "\n",
                   "{\n    \"s\": \"x&y<\",\n    \"t\": true,\n    \"f\": false,\n    \"n\": null,\n"
                   "    \"i\": -42,\n    \"e\": [],\n    \"o\": {}\n}\n"},
        // Every line of an array is an element; the first without a comma ends the array.
        LayoutCase{"ArrayElementsKeepTheirIndentation", "\"ca\": [\n    \"x: y\",\n    // z,\n    true\n]",
                   Key("\"ca\"") + L("35;1", "[") + P("38;5;33", "    \"x: y\"") + kComma + P("38;5;205", "    // z") +
                       kComma + P("38;5;205", "    true") + kNoComma + L("35;1", "]") + "\n",
                   "\"ca\": [\n    \"x: y\",\n    // z,\n    true\n]\n"},
        LayoutCase{"OutsideAnArrayTheFirstColonBlankSplits", "    \"x: y\",",
                   Key("    \"x") + P("38;5;205", "y\"") + kComma + "\n", "    \"x: y\",\n"},
        LayoutCase{"ArrayOfObjectsLeavesArrayModeAtTheBrace", "\"certs\": [\n    {\n        \"cert\": \"a\"\n    }\n]",
                   Key("\"certs\"") + L("35;1", "[") + P("35;1", "    {") + kNoComma + Key("        \"cert\"") +
                       P("38;5;33", "\"a\"") + kNoComma + L("35;1", "    }") + L("35;1", "]") + "\n",
                   "\"certs\": [\n    {\n        \"cert\": \"a\"\n    }\n]\n"},
        LayoutCase{
            "ObjectMemberOpensNoArray", "\"l\": {\n    \"a\": 1\n}",
            Key("\"l\"") + L("35;1", "{") + Key("    \"a\"") + P("38;5;205", "1") + kNoComma + L("35;1", "}") + "\n",
            "\"l\": {\n    \"a\": 1\n}\n"},
        LayoutCase{"EscapedLineBreaksBecomeLines", "    \"c\": \"ab\\ncd\\u003e\\nef\",",
                   Key("    \"c\"") + L("38;5;33", "\"ab") + L("38;5;33", sp(10) + "cd>") +
                       P("38;5;33", sp(10) + "ef\"") + kComma + "\n",
                   "    \"c\": \"ab\n" + sp(10) + "cd>\n" + sp(10) + "ef\",\n"},
        LayoutCase{
            "LongStringWrapsAtTheKeyColumn", "\"k\": " + kWide,
            Key("\"k\"") + P("38;5;33", kWide.substr(0, 113) + " \n" + sp(6) + kWide.substr(113)) + kNoComma + "\n",
            "\"k\": " + kWide.substr(0, 113) + " \n" + sp(6) + kWide.substr(113) + "\n"},
        LayoutCase{"StringFillingTheFirstLineStaysWhole", "\"k\": " + quoted(113),
                   Key("\"k\"") + P("38;5;33", quoted(113)) + kNoComma + "\n", "\"k\": " + quoted(113) + "\n"},
        LayoutCase{"EmptyInputIsABareEmptyValue", "", P("38;5;205", "") + kNoComma + "\n", "\n"},
        LayoutCase{"TrailingLineBreakAddsAnEmptyLine", "{\n}\n",
                   L("35;1", "{") + L("35;1", "}") + P("38;5;205", "") + kNoComma + "\n", "{\n}\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layout, KeyColourIsTheCallersAndWidthZeroDoesNotWrap) {
    // 300 bytes would wrap at width 120; at width 0 the value stays on one line. The caller's
    // colour replaces 34 for the key but not 31;1 for the separator.
    std::string wide = "\"k\": " + quoted(300);
    EXPECT_EQ(ColorJSON(wide + ",", "1;33", 0), Key("\"k\"", "1;33") + P("38;5;33", quoted(300)) + kComma + "\n");
    EXPECT_EQ(PlainJSON(wide, 0), wide + "\n");
}

}  // namespace
}  // namespace vextrolan

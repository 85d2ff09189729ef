// Errors the JSON reader finds in a configuration file name the line and file they were written in,
// through includes, continued values, CR LF lines and bytes that are not UTF-8; a bare JSON text keeps
// the parser's own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/display_model.h"
#include "config/json_value.h"
#include "config/model.h"

namespace vextrolan {
namespace {

struct PlaceCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // the first one is read
    std::string error;                                       // "{dir}" stands for the scratch directory
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class ReaderErrorPlace : public ::testing::TestWithParam<PlaceCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/error-lines-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
};

std::string replaceDir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

TEST_P(ReaderErrorPlace, NamesTheLineOfTheFileItWasWrittenIn) {
    for (const auto& [rel, text] : GetParam().files) {
        std::filesystem::path p = std::filesystem::path(dir_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string path = dir_ + "/" + GetParam().files.front().first;
    const std::string expected = replaceDir(GetParam().error, dir_);

    Config c;
    std::optional<ReadFailure> failed = readRecordFile(path, c);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, ReadStep::kDecode);
    EXPECT_EQ(failed->error.text, expected);
    // --showcfg reads the same file into its own view, with the same words.
    DisplayConfig d;
    std::optional<ReadFailure> display_failed = readRecordFile(path, d);
    ASSERT_TRUE(display_failed);
    EXPECT_EQ(display_failed->error.text, expected);
}

const std::string kInvalidBytes(40, '\xff');

INSTANTIATE_TEST_SUITE_P(
    Errors, ReaderErrorPlace,
    ::testing::Values(
        PlaceCase{"SyntaxErrorAfterCommentLines",
                  {{"main.json", "# c\n// d\n{\n  \"user\": \"u\",\n  \"group\": \"g\", }\n"}},
                  "parse error in line 5 of file {dir}/main.json: syntax error while parsing object key - "
                  "unexpected '}'; expected string literal"},
        PlaceCase{"SyntaxErrorTwoIncludesDeep",
                  {{"main.json", "{\n%a/one.json\n}\n"},
                   {"a/one.json", "\"user\": \"u\",\n%two.json\n"},
                   {"a/two.json", "# x\n\"group\":\n  \"g\" \"h\"\n"}},
                  "parse error in line 3 of file {dir}/a/two.json: syntax error while parsing object - "
                  "unexpected string literal; expected '}'"},
        PlaceCase{"TextAfterTheIncludeIsTheIncludingFiles",
                  {{"main.json", "{\n%one.json\n,\n\"group\" \"g\"}\n"}, {"one.json", "\"user\": \"u\"\n"}},
                  "parse error in line 4 of file {dir}/main.json: syntax error while parsing object separator - "
                  "unexpected string literal; expected ':'"},
        PlaceCase{"EndOfInputIsTheLastLineWithText",
                  {{"main.json", "{\n  \"user\": \"u\"\n\n# trailing comment\n\n"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing object - "
                  "unexpected end of input; expected '}'"},
        PlaceCase{"SyntaxErrorOnTheLastPieceOfAContinuedValue",
                  {{"main.json", "{\"user\": \"a \\\n          b\" x}"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing object - "
                  "invalid literal; last read: '\"ab\" x'; expected '}'"},
        PlaceCase{"SyntaxErrorAfterInvalidBytes",
                  {{"main.json", "{\"user\": \"" + kInvalidBytes + "\",\n\"group\": \"g\" 5,\n\"tunnels\": null\n}\n"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing object - "
                  "unexpected number literal; expected '}'"},
        PlaceCase{"OnlyCommentsHaveNoLine", {{"main.json", "# nothing\n// here\n"}},
                  "parse error: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                  "a literal"},
        // What the message quotes of a string is the string as written, not what the parser was shown.
        PlaceCase{"InvalidStringQuotesItsText", {{"main.json", "{\n\"user\": \"pa\\u00e9s\ts\"}"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing value - invalid string: "
                  "control character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: '\"pa\\u00e9s<U+0009>'"},
        PlaceCase{"NumberOverflow", {{"main.json", "{\n\"user\": 1e999}"}},
                  "number overflow parsing '1e999' in line 2 of file {dir}/main.json"},
        PlaceCase{"NestingTooDeep", {{"main.json", "{\"user\":\n" + std::string(600, '[') + "\n"}},
                  "JSON nesting is deeper than 512 levels in line 2 of file {dir}/main.json"},
        PlaceCase{"TypeErrorInAnIncludedFile",
                  {{"main.json", "{\"tunnels\": [\n%tunnel.json\n]}\n"},
                   {"tunnel.json", "{\n  \"listen\": {\n    \"address\": \"0.0.0.0\",\n    \"port\": \"443\"\n  }\n}\n"}},
                  "json: cannot decode string into \"port\" (integer expected) in line 4 of file {dir}/tunnel.json"},
        PlaceCase{"NumberEndingALineOfCrLfFile",
                  {{"main.json", "# c\r\n{\r\n  \"user\":\r\n    7\r\n}\r\n"}},
                  "json: cannot decode number into \"user\" (string expected) in line 4 of file {dir}/main.json"},
        PlaceCase{"ContinuedStringNamesItsLastLine",
                  {{"main.json", "{\"tunnels\": [{\"connect\": {\"tls\": \"tr \\\n                               ue\"}}]}"}},
                  "json: cannot decode string into \"tls\" (true or false expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"ObjectNamesTheLineItOpensOn",
                  {{"main.json", "{\n  \"tunnels\": {\n    \"x\": 1\n  }\n}\n"}},
                  "json: cannot decode object into \"tunnels\" (array expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"OutOfRangeInteger",
                  {{"main.json", "{\"tunnels\": [{\"connect\":\n{\"timeout\": 9223372036854775808}}]}"}},
                  "json: cannot decode number 9223372036854775808 into \"timeout\" (out of the signed 64-bit range) "
                  "in line 2 of file {dir}/main.json"},
        PlaceCase{"TypeErrorAfterInvalidBytes",
                  {{"main.json", "{\"user\": \"" + kInvalidBytes + "\",\n\"group\": 5,\n\"tunnels\": null\n}\n"}},
                  "json: cannot decode number into \"group\" (string expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"TopLevelType", {{"main.json", "# a list\n[\n]\n"}},
                  "json: cannot decode array into \"configuration\" (object expected) in line 2 of file "
                  "{dir}/main.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a file behind it, the text is all there is to point into.
TEST(ReaderErrorPlace, BareTextKeepsTheParsersLineAndColumn) {
    Config c;
    Status syntax = decodeJson("{\"user\" 1}", c);
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->text,
              "parse error at line 1, column 9: syntax error while parsing object separator - unexpected number "
              "literal; expected ':'");
    Status type = decodeJson("{\n\"user\": 1}", c);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->text, "json: cannot decode number into \"user\" (string expected)");
}

struct OffsetCase {
    const char* name;
    std::string text;
    std::string marks;  // '^' under the offset of every value, in document order
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

void collectOffsets(const JsonValue& v, std::vector<size_t>& out) {
    out.push_back(v.offset);
    for (const JsonValue& item : v.items) collectOffsets(item, out);
    for (const JsonMember& m : v.members) collectOffsets(m.value, out);
}

class ValueOffsets : public ::testing::TestWithParam<OffsetCase> {};

// Scalars at their last byte, containers at their opening bracket, in the text as it was given.
TEST_P(ValueOffsets, PointIntoTheTextAsGiven) {
    ASSERT_EQ(GetParam().text.size(), GetParam().marks.size());
    Result<JsonValue> tree = parseJson(GetParam().text);
    ASSERT_TRUE(tree) << tree.error().text;
    std::vector<size_t> got;
    collectOffsets(*tree, got);
    std::vector<size_t> expected;
    for (size_t k = 0; k < GetParam().marks.size(); ++k) {
        if (GetParam().marks[k] == '^') expected.push_back(k);
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueOffsets,
    ::testing::Values(
        OffsetCase{"EveryKind", R"({"a": "xy", "b": 12, "c": [true, null, -0.5e3], "d": {}, "e": 3.5})",
                   R"(^        ^        ^       ^   ^     ^       ^        ^          ^ )"},
        OffsetCase{"NumbersRightBeforeABracketOrTheEnd", "[1,[22],333]", "^^ ^ ^    ^ "},
        OffsetCase{"NumberAtTheEndOfTheText", "  4096", "     ^"},
        OffsetCase{"AfterInvalidBytes", "[\"\xff\xfe\", 7, \"\xc0\"]", "^   ^  ^    ^ "},
        OffsetCase{"AfterAnEscapedLoneSurrogate", "[\"\\ud800\", 1]", "^       ^  ^ "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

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
#include "config/preprocess.h"

namespace vextrolan {
namespace {

// One configuration laid out on disk and the whole error text its reading must give. Each pair is
// a path relative to the scratch directory and the exact bytes to write there. files must not be
// empty, since the test calls front() on it.
struct PlaceCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // the first one is read
    std::string error;                                       // "{dir}" stands for the scratch directory
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of a dump of the struct.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// A scratch directory for the files a case reads.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/error-lines-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Runs after a failed assertion in the test body too, and takes subdirectories such as a/ with
    // it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
};

class ReaderErrorPlace : public ScratchDir, public ::testing::WithParamInterface<PlaceCase> {};

// Puts dir in place of every "{dir}"; 5 is the length of that mark. The search starts again from
// the front after each replacement, so a dir that itself held "{dir}" would loop without end.
// Names from mkdtemp here cannot.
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
    // The place travels as a value too, for a tool that points at the line.
    const SourcePlace& at = failed->error.where;
    if (expected.find(" in line ") == std::string::npos) {
        EXPECT_TRUE(at.file.empty()) << at.file;
    } else {
        EXPECT_NE(expected.find(placeWords(at)), std::string::npos) << at.file << ":" << at.line;
        EXPECT_EQ(failed->error.kind, ErrorKind::kConfiguration);
    }
    // --showcfg reads the same file into its own view, with the same words.
    DisplayConfig d;
    std::optional<ReadFailure> display_failed = readRecordFile(path, d);
    ASSERT_TRUE(display_failed);
    EXPECT_EQ(display_failed->error.text, expected);
}

// 0xff never occurs in valid UTF-8. The parentheses ask for 40 copies; braces would make a string
// of two characters. Were each byte swapped for the three bytes of U+FFFD, the text would grow by
// 80 bytes, and an offset counted in it would point well past the right line.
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
                  "invalid literal; expected '}'"},
        PlaceCase{"SyntaxErrorAfterInvalidBytes",
                  {{"main.json", "{\"user\": \"" + kInvalidBytes + "\",\n\"group\": \"g\" 5,\n\"tunnels\": null\n}\n"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing object - "
                  "unexpected number literal; expected '}'"},
        PlaceCase{"OnlyCommentsHaveNoLine",
                  {{"main.json", "# nothing\n// here\n"}},
                  "parse error: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                  "a literal"},
        // A bad string is reported from the text as written (its masked copy fails at the same place),
        // and nothing of it is shown.
        PlaceCase{"InvalidStringShowsNoneOfItsText",
                  {{"main.json", "{\n\"user\": \"pa\\u00e9s\ts\"}"}},
                  "parse error in line 2 of file {dir}/main.json: syntax error while parsing value - invalid string: "
                  "control character must be escaped"},
        PlaceCase{"NumberOverflow",
                  {{"main.json", "{\n\"user\": 1e999}"}},
                  "number overflow in line 2 of file {dir}/main.json"},
        PlaceCase{"NestingTooDeep",
                  {{"main.json", "{\"user\":\n" + std::string(600, '[') + "\n"}},
                  "JSON nesting is deeper than 512 levels in line 2 of file {dir}/main.json"},
        PlaceCase{
            "TypeErrorInAnIncludedFile",
            {{"main.json", "{\"tunnels\": [\n%tunnel.json\n]}\n"},
             {"tunnel.json", "{\n  \"listen\": {\n    \"address\": \"0.0.0.0\",\n    \"port\": \"443\"\n  }\n}\n"}},
            "json: cannot decode string into \"port\" (integer expected) in line 4 of file {dir}/tunnel.json"},
        PlaceCase{"NumberEndingALineOfCrLfFile",
                  {{"main.json", "# c\r\n{\r\n  \"user\":\r\n    7\r\n}\r\n"}},
                  "json: cannot decode number into \"user\" (string expected) in line 4 of file {dir}/main.json"},
        PlaceCase{
            "ContinuedStringNamesItsLastLine",
            {{"main.json", "{\"tunnels\": [{\"connect\": {\"tls\": \"tr \\\n                               ue\"}}]}"}},
            "json: cannot decode string into \"tls\" (true or false expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"ObjectNamesTheLineItOpensOn",
                  {{"main.json", "{\n  \"tunnels\": {\n    \"x\": 1\n  }\n}\n"}},
                  "json: cannot decode object into \"tunnels\" (array expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"OutOfRangeInteger",
                  {{"main.json", "{\"tunnels\": [{\"connect\":\n{\"timeout\": 9223372036854775808}}]}"}},
                  "json: cannot decode number into \"timeout\" (out of the signed 64-bit range) "
                  "in line 2 of file {dir}/main.json"},
        PlaceCase{"TypeErrorAfterInvalidBytes",
                  {{"main.json", "{\"user\": \"" + kInvalidBytes + "\",\n\"group\": 5,\n\"tunnels\": null\n}\n"}},
                  "json: cannot decode number into \"group\" (string expected) in line 2 of file {dir}/main.json"},
        PlaceCase{"TopLevelType",
                  {{"main.json", "# a list\n[\n]\n"}},
                  "json: cannot decode array into \"configuration\" (object expected) in line 2 of file "
                  "{dir}/main.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text the reader stopped at may be a pass phrase: no error quotes a byte of it, from a file or
// from a bare text, and the line (for a bare text also the column) still says where it is.
struct HiddenCase {
    const char* name;
    std::string value;    // what follows "passphrase": on the third line
    std::string secret;   // the bytes of the value no error may hold, not even in part
    std::string in_file;  // the file's error, "{file}" for its name
    std::string bare;     // the bare text's error
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

std::string hiddenText(const HiddenCase& c) {
    return "{\n  \"tunnels\": [{\"listen\": {\"certs\": [{\n    \"passphrase\": " + c.value + " }]}}]\n}\n";
}

// Whether any four bytes in a row of the secret stand in the text.
bool echoes(const std::string& text, const std::string& secret) {
    for (size_t k = 0; k + 4 <= secret.size(); ++k) {
        if (text.find(secret.substr(k, 4)) != std::string::npos) return true;
    }
    return false;
}

class ReaderErrorHidesTheText : public ScratchDir, public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(ReaderErrorHidesTheText, KeepsTheLineAndNoByteOfTheValue) {
    const HiddenCase& c = GetParam();
    const std::string path = dir_ + "/main.json";
    std::ofstream(path, std::ios::binary) << hiddenText(c);
    const std::string expected = replaceDir(c.in_file, dir_);

    Config full;
    DisplayConfig display;
    std::optional<ReadFailure> failures[] = {readRecordFile(path, full), readRecordFile(path, display)};
    for (const std::optional<ReadFailure>& failed : failures) {
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error.text, expected);
        EXPECT_FALSE(echoes(failed->error.text, c.secret)) << failed->error.text;
        EXPECT_EQ(failed->error.where.file, path);
        EXPECT_NE(failed->error.where.line, 0);
    }

    Config bare;
    Status err = decodeJson(hiddenText(c), bare);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.bare);
    EXPECT_FALSE(echoes(err->text, c.secret)) << err->text;
}

const std::string kSecret = "S3cretPassPhraseXYZ";

INSTANTIATE_TEST_SUITE_P(
    Values, ReaderErrorHidesTheText,
    ::testing::Values(
        // The parser's "last read" would quote the string before the literal it stopped at.
        HiddenCase{"SyntaxErrorAfterTheValue", "\"" + kSecret + "\" x", kSecret,
                   "parse error in line 3 of file {dir}/main.json: syntax error while parsing object - "
                   "invalid literal; expected '}'",
                   "parse error at line 3, column 41: syntax error while parsing object - invalid literal; "
                   "expected '}'"},
        HiddenCase{"BadEscape", "\"" + kSecret + "\\q\"", kSecret,
                   "parse error in line 3 of file {dir}/main.json: syntax error while parsing value - "
                   "invalid string: forbidden character after backslash",
                   "parse error at line 3, column 40: syntax error while parsing value - invalid string: "
                   "forbidden character after backslash"},
        HiddenCase{"BadUnicodeEscape", "\"" + kSecret + "\\u12G4\"", kSecret,
                   "parse error in line 3 of file {dir}/main.json: syntax error while parsing value - "
                   "invalid string: '\\u' must be followed by 4 hex digits",
                   "parse error at line 3, column 43: syntax error while parsing value - invalid string: "
                   "'\\u' must be followed by 4 hex digits"},
        // The lexer would name the character too, a byte of the value.
        HiddenCase{"ControlCharacter", "\"" + kSecret + "\t\"", kSecret,
                   "parse error in line 3 of file {dir}/main.json: syntax error while parsing value - "
                   "invalid string: control character must be escaped",
                   "parse error at line 3, column 39: syntax error while parsing value - invalid string: "
                   "control character must be escaped"},
        // In the file the string runs to the end of the joined text, where the reader stops; in the
        // bare text it runs into the line feed that ends its line.
        HiddenCase{"UnterminatedString", "\"" + kSecret, kSecret,
                   "parse error in line 4 of file {dir}/main.json: syntax error while parsing value - "
                   "invalid string: missing closing quote",
                   "parse error at line 4, column 0: syntax error while parsing value - invalid string: "
                   "control character must be escaped"},
        HiddenCase{"WrongType", "31415926.5", "31415926.5",
                   "json: cannot decode number into \"passphrase\" (string expected) in line 3 of file "
                   "{dir}/main.json",
                   "json: cannot decode number into \"passphrase\" (string expected)"},
        HiddenCase{"NumberOverflow", "31415926e999", "31415926e999",
                   "number overflow in line 3 of file {dir}/main.json", "number overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a file behind it, the text is all there is to point into.
TEST(ReaderErrorPlace, BareTextKeepsTheParsersLineAndColumn) {
    Config c;
    // Columns count from 1: the brace is 1, the quoted key takes 2 to 7, the blank is 8 and the
    // number stands at 9.
    Status syntax = decodeJson("{\"user\" 1}", c);
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->text,
              "parse error at line 1, column 9: syntax error while parsing object separator - unexpected number "
              "literal; expected ':'");
    // The value is on the second line, but a type error in bare text carries no place at all,
    // unlike the syntax error above.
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

// Adds a value before its children, so the offsets come out in document order, the order in which
// the marks are read from left to right. Keys are not values and add nothing.
void collectOffsets(const JsonValue& v, std::vector<size_t>& out) {
    out.push_back(v.offset);
    for (const JsonValue& item : v.items) collectOffsets(item, out);
    for (const JsonMember& m : v.members) collectOffsets(m.value, out);
}

class ValueOffsets : public ::testing::TestWithParam<OffsetCase> {};

// Scalars at their last byte, containers at their opening bracket, in the text as it was given.
TEST_P(ValueOffsets, PointIntoTheTextAsGiven) {
    // A ruler of another length would put its marks under the wrong bytes, so this is checked
    // before anything is compared.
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
    ::testing::Values(OffsetCase{"EveryKind", R"({"a": "xy", "b": 12, "c": [true, null, -0.5e3], "d": {}, "e": 3.5})",
                                 R"(^        ^        ^       ^   ^     ^       ^        ^          ^ )"},
                      OffsetCase{"NumbersRightBeforeABracketOrTheEnd", "[1,[22],333]", "^^ ^ ^    ^ "},
                      OffsetCase{"NumberAtTheEndOfTheText", "  4096", "     ^"},
                      OffsetCase{"AfterInvalidBytes", "[\"\xff\xfe\", 7, \"\xc0\"]", "^   ^  ^    ^ "},
                      OffsetCase{"AfterAnEscapedLoneSurrogate", "[\"\\ud800\", 1]", "^       ^  ^ "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vextrolan

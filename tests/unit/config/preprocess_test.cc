#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace vextrolan {
namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class PreprocessText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PreprocessText, GivesTheJoinedJsonText) {
    // The path is used for messages and as the base of include names. No table entry has an
    // include line that is followed, so the file need not exist.
    Result<std::string> out = PreprocessJson(GetParam().input, "/nonexistent/config.json");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, GetParam().expected);
}

// The value in `    "custom": "aaa` opens with the quote at index 14, so its text starts at index
// 15; continuation lines are cut at that column.
const std::string kSpaces15(15, ' ');

INSTANTIATE_TEST_SUITE_P(
    Lines, PreprocessText,
    ::testing::Values(
        TextCase{"ContinuedKeyValueKeepsTextFromTheColumn",
                 "{\n    \"custom\": \"aaa bbb  \\\n" + kSpaces15 + "ccc \\\n" + kSpaces15 + "ddd\"\n}\n",
                 "{    \"custom\": \"aaa bbb cccddd\"}"},
        TextCase{"ContinuedListElementStartsAfterTheFirstQuote", "[\n  \"ab \\\n   cd\"\n]", "[  \"abcd\"]"},
        TextCase{"FourthPieceEndingInBackslashUsesTheFirstQuote", "[\"a\" \"b\" \"c\\\\ \\\n  d\"]",
                 "[\"a\" \"b\" \"c\\\\d\"]"},
        TextCase{"CommentLinesVanishButTrailingNotesStay", "  # note\n[\n// also gone\n\t#x\n1, # kept\n2\n]",
                 "[1, # kept2]"},
        TextCase{"CommentInsideContinuedValueIsValueText", "{\"k\": \"one \\\n       # two \\\n       end\"}",
                 "{\"k\": \"one# twoend\"}"},
        TextCase{"IncludeMarkInsideContinuedValueIsValueText", "{\"k\": \"one \\\n       %two\"}",
                 "{\"k\": \"one%two\"}"},
        TextCase{"CrLfReadsLikeLf",
                 "{\r\n    \"custom\": \"aaa bbb  \\\r\n" + kSpaces15 + "ccc \\\r\n" + kSpaces15 + "ddd\"\r\n}\r\n",
                 "{    \"custom\": \"aaa bbb cccddd\"}"},
        TextCase{"LineShorterThanTheColumnAddsNothing", "{\"k\": \"ab \\\n  x \\\n       cd\"}", "{\"k\": \"abcd\"}"},
        TextCase{"BackslashWithoutBlankIsNoContinuation", "[1,\\\n2]", "[1,\\2]"},
        TextCase{"UnicodeSpaceBeforeAMarkerCounts", "\u00a0# note\n\u2028// also\n[\n\u3000\u00a0#x\n1]", "[1]"},
        TextCase{"OnlyCommentsGiveEmptyOutput", "# a\n// b\n   # c\n", ""}, TextCase{"EmptyText", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreprocessErrors, DelimiterErrorCountsEveryLineOfTheFile) {
    Result<std::string> out = PreprocessJson("# c\n\n{\n  \"a\": 1\n  \"b\": 2\n}", "dir/x.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Invalid quotatine mark (\") in line 5 of file dir/x.json");
}

TEST(PreprocessErrors, MiddleLineOfContinuedValueIsChecked) {
    // The piece from the column on is tested against the text before it.
    Result<std::string> out = PreprocessJson("{\"k\": \"a \\\n       :b \\\n       c\"}", "f.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Invalid colon (:) in line 2 of file f.json");
}

// A scratch directory of files for include lines.
class PreprocessIncludes : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/preprocess-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Replaces a file that already exists, which lets a loop rewrite main.json for each round.
    // Parent directories are made as needed, and the stream closes at the end of its statement, so
    // the text is on disk before run() reads it.
    std::string write(const std::string& rel, const std::string& text) {
        std::filesystem::path p = std::filesystem::path(dir_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // Reads the file itself and hands over text and path, as PreprocessJson takes the outermost
    // text from its caller and opens just the included files. The path is built as dir_ + "/" +
    // rel, the same form the expected messages use.
    Result<std::string> run(const std::string& rel, SourceMap* map = nullptr) {
        std::string path = dir_ + "/" + rel;
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return PreprocessJson(text, path, map);
    }

    std::string dir_;
};

TEST_F(PreprocessIncludes, NamesResolveAgainstTheIncludingFile) {
    write("main.json", "{\"tunnels\": [\n  %sub/list.json\n]}\n");
    // "one.json" is looked up in sub/, the directory of list.json, not beside main.json. The
    // second name is absolute and is used without that base, and its trailing slash is dropped.
    write("sub/list.json", "%one.json\n,\n%" + dir_ + "/sub/two.json/\n");
    write("sub/one.json", "# first\n{\"a\": 1}\n");
    write("sub/two.json", "{\"b\": 2}\n");
    Result<std::string> out = run("main.json");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "{\"tunnels\": [{\"a\": 1},{\"b\": 2}]}");
}

TEST_F(PreprocessIncludes, BlankAfterPercentBelongsToTheName) {
    write("main.json", "[\n% x.json\n]");
    // Both spellings exist with different content, so trimming the name would show up as [2].
    write(" x.json", "1");
    write("x.json", "2");
    Result<std::string> out = run("main.json");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "[1]");
}

TEST_F(PreprocessIncludes, MissingIncludeKeepsTheSystemError) {
    write("main.json", "{\n%gone.json\n}");
    Result<std::string> out = run("main.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().sys_errno, ENOENT);
    EXPECT_NE(out.error().text.find(dir_ + "/gone.json"), std::string::npos) << out.error().text;
}

TEST_F(PreprocessIncludes, DirectoryIncludeIsNotAFile) {
    write("sub/x.json", "1");
    // A bare "%" names the directory of the including file, and "%sub//" loses its slashes, so the
    // message for it reads the same as for "%sub".
    for (const char* line : {"%", "%sub", "%sub//"}) {
        write("main.json", std::string("[\n") + line + "\n]");
        Result<std::string> out = run("main.json");
        ASSERT_FALSE(out) << line;
        std::string name = std::string(line) == "%" ? dir_ : dir_ + "/sub";
        EXPECT_EQ(out.error().text, name + " isn't a file") << line;
    }
}

TEST_F(PreprocessIncludes, ErrorsInAnIncludedFileNameThatFileAndItsLine) {
    write("main.json", "# one\n{\n%inc.json\n}");
    write("inc.json", "\"a\": 1,\n\"b\": 2,\n,\n");
    Result<std::string> out = run("main.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Invalid comma (,) in line 3 of file " + dir_ + "/inc.json");
}

TEST_F(PreprocessIncludes, IncludingFileIsCheckedAgainstTheIncludedText) {
    write("main.json", "{\n%inc.json\n\"b\": 2}");
    write("inc.json", "\"a\": 1\n");
    Result<std::string> out = run("main.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Invalid quotatine mark (\") in line 3 of file " + dir_ + "/main.json");
}

TEST_F(PreprocessIncludes, CyclesEndWithAnErrorNamingTheFile) {
    write("self.json", "[\n%self.json\n]");
    Result<std::string> self = run("self.json");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().text, "Cyclic include of " + dir_ + "/self.json in line 2 of file " + dir_ + "/self.json");

    write("a.json", "[\n%b.json\n]");
    write("b.json", "# spelled another way\n%./sub/../a.json\n");
    Result<std::string> loop = run("a.json");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text, "Cyclic include of " + dir_ + "/a.json in line 2 of file " + dir_ + "/b.json");
    EXPECT_EQ(loop.error().where.file, dir_ + "/b.json");
    EXPECT_EQ(loop.error().where.line, 2);

    // The same file included twice side by side is no cycle.
    write("twice.json", "[\n%one.json\n,\n%one.json\n]");
    write("one.json", "1");
    Result<std::string> twice = run("twice.json");
    ASSERT_TRUE(twice) << twice.error().text;
    EXPECT_EQ(*twice, "[1,1]");
}

struct Probe {
    std::string piece;  // text of the joined result, looked for after the previous probe's; "" for the end
    std::string file;   // relative to the scratch directory
    int line;
};

struct MapCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // the first one is read
    std::vector<Probe> probes;                               // in text order
};

TEST_F(PreprocessIncludes, MapNamesTheFileAndLineOfEveryPiece) {
    const std::string col15(15, ' ');
    const std::vector<MapCase> cases = {
        {"continued value",
         {{"cont.json", "{\n    \"custom\": \"aaa \\\n" + col15 + "bbb \\\n" + col15 + "ccc\"\n}\n"}},
         {{"{", "cont.json", 1},
          {"    \"custom\": \"aaa", "cont.json", 2},
          {"bbb", "cont.json", 3},
          {"ccc\"", "cont.json", 4},
          {"}", "cont.json", 5},
          {"", "cont.json", 5}}},
        {"CR LF lines",
         {{"crlf.json", "# note\r\n{\r\n    \"custom\": \"aaa \\\r\n" + col15 + "bbb\"\r\n}\r\n"}},
         {{"{", "crlf.json", 2},
          {"    \"custom\": \"aaa", "crlf.json", 3},
          {"bbb\"", "crlf.json", 4},
          {"}", "crlf.json", 5}}},
        {"includes two deep",
         {{"main.json", "# top\n{\"tunnels\": [\n%parts/a.json\n], \"user\": \"after\"\n}\n"},
          {"parts/a.json", "\n{\"listen\":\n%b.json\n, \"connect\": {}}\n"},
          {"parts/b.json", "// deepest\n// still\n{\"port\": 1}\n"}},
         {{"{\"tunnels\": [", "main.json", 2},
          {"{\"listen\":", "parts/a.json", 2},
          {"{\"port\": 1}", "parts/b.json", 3},
          {", \"connect\": {}}", "parts/a.json", 4},
          {"], \"user\": \"after\"", "main.json", 4},
          {"}", "main.json", 5},
          {"", "main.json", 5}}},
        {"one file included twice",
         {{"twice.json", "[\n%one.json\n,\n%one.json\n]"}, {"one.json", "# c\n1"}},
         {{"[", "twice.json", 1},
          {"1", "one.json", 2},
          {",", "twice.json", 3},
          {"1", "one.json", 2},
          {"]", "twice.json", 5}}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [rel, text] : c.files) write(rel, text);
        SourceMap map;
        Result<std::string> out = run(c.files.front().first, &map);
        ASSERT_TRUE(out) << out.error().text;
        Result<std::string> plain = run(c.files.front().first);
        ASSERT_TRUE(plain) << plain.error().text;
        EXPECT_EQ(*out, *plain);

        size_t from = 0;
        for (const Probe& probe : c.probes) {
            SCOPED_TRACE(probe.piece.empty() ? "(end)" : probe.piece);
            size_t first = probe.piece.empty() ? out->size() : out->find(probe.piece, from);
            ASSERT_NE(first, std::string::npos) << *out;
            // The last byte of the piece, or bytes well past the end of the text.
            size_t last = probe.piece.empty() ? out->size() + 100 : first + probe.piece.size() - 1;
            for (size_t offset : {first, last}) {
                std::optional<SourceMap::Place> at = map.find(offset);
                ASSERT_TRUE(at);
                EXPECT_EQ(*at->file, dir_ + "/" + probe.file) << "offset " << offset;
                EXPECT_EQ(at->line, probe.line) << "offset " << offset;
            }
            from = first + 1;
        }
    }
}

TEST(SourceMap, DescribesAPlaceInTheDelimiterMessagesWords) {
    SourceMap map;
    EXPECT_FALSE(map.find(0));
    EXPECT_EQ(map.describe(0), "");
    Result<std::string> out = PreprocessJson("# only comments\n// here\n", "/x/c.json", &map);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(map.pieceCount(), 0u);
    EXPECT_EQ(map.describe(0), "");

    // Blank lines add no piece, so the end of the text belongs to the last line with text.
    out = PreprocessJson("\n[1,\n 2]\n\n\n", "/x/c.json", &map);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "[1, 2]");
    // The pieces are "[1," at offsets 0 to 2 and " 2]" at 3 to 5, so offset 3 is the first byte of
    // the second piece and offset 6, the size, lies past the end.
    EXPECT_EQ(map.pieceCount(), 2u);
    EXPECT_EQ(map.describe(0), "in line 2 of file /x/c.json");
    EXPECT_EQ(map.describe(3), "in line 3 of file /x/c.json");
    EXPECT_EQ(map.describe(out->size()), "in line 3 of file /x/c.json");
}

TEST_F(PreprocessIncludes, CycleThroughASymlinkIsCaught) {
    write("real.json", "[\n%link.json\n]");
    ASSERT_EQ(::symlink((dir_ + "/real.json").c_str(), (dir_ + "/link.json").c_str()), 0);
    Result<std::string> out = run("real.json");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Cyclic include of " + dir_ + "/link.json in line 2 of file " + dir_ + "/real.json");
}

}  // namespace
}  // namespace vextrolan

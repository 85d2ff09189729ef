#include "check/source_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vextrolan {
namespace {

// A main file with a comment, a tunnel of its own and one included from a subfolder, whose own
// include names a file beside it.
class SourceLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/source-lines-XXXXXX";
        // mkdtemp writes the real name over the X's, so the pattern has to be a writable array and
        // is copied to dir only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // The folder must exist before the files in it are written, as an output stream does not
        // create folders.
        std::filesystem::create_directory(dir / "sub");
        write("main.json",
              "# comment with \"listen\": in it\n"                           // 1
              "{\n"                                                          // 2
              "  \"Colour\": 1,\n"                                           // 3
              "  \"tunnels\": [\n"                                           // 4
              "    { \"LISTEN\": { \"port\": 1,\n"                           // 5
              "                \"certs\": [ { \"cert\": \"a.pem\" } ] },\n"  // 6
              "      \"connect\": { \"port\": 2, \"extra\": 0 } },\n"        // 7
              "%sub/t.json/\n"                                               // 8
              "  ]\n"                                                        // 9
              "}\n");
        write("sub/t.json",
              "// the second tunnel\n"             // 1
              "{ \"connect\": { \"port\": 4 },\n"  // 2
              "%part.json\n"                       // 3
              "}\n");
        // t.json names this file as plain part.json, so the name has to be resolved from sub, not
        // from the main file's folder.
        write("sub/part.json",
              "  \"listen\": { \"port\": 3, \"extra\": 1, \"certs\": [ { \"cert\": \"a.pem\" } ] }\n");  // 1
        // The 2 is the number of tunnels expected: one written in main.json and one that comes
        // from sub/t.json.
        lines = SourceLines::read((dir / "main.json").string(), 2);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
    SourceLines lines;
};

TEST_F(SourceLinesTest, SidesAreFoundThroughIncludesWhateverTheirCase) {
    EXPECT_EQ(lines.side(0, "listen").file, file("main.json"));
    EXPECT_EQ(lines.side(0, "listen").line, 5);
    EXPECT_EQ(lines.side(0, "connect").line, 7);
    EXPECT_EQ(lines.side(1, "connect").file, file("sub/t.json"));
    EXPECT_EQ(lines.side(1, "connect").line, 2);
    EXPECT_EQ(lines.side(1, "listen").file, file("sub/part.json"));
    EXPECT_EQ(lines.side(1, "listen").line, 1);
}

TEST_F(SourceLinesTest, AStringIsLookedForWithinItsTunnelOnly) {
    SourcePlace first = lines.stringInSide(0, "listen", "a.pem");
    EXPECT_EQ(first.file, file("main.json"));
    EXPECT_EQ(first.line, 6);
    SourcePlace second = lines.stringInSide(1, "listen", "a.pem");
    EXPECT_EQ(second.file, file("sub/part.json"));
    EXPECT_EQ(second.line, 1);
    // Not there: the side's own line.
    EXPECT_EQ(lines.stringInSide(0, "connect", "nowhere.pem").line, 7);
}

TEST_F(SourceLinesTest, UnknownKeysByTheReadersPlace) {
    // An empty place means the top level of the configuration, and "colour" matches the key
    // written as "Colour".
    EXPECT_EQ(lines.keyAt("", "colour").line, 3);
    EXPECT_EQ(lines.keyAt("tunnels[0].connect", "extra").line, 7);
    SourcePlace in_include = lines.keyAt("tunnels[1].listen", "extra");
    EXPECT_EQ(in_include.file, file("sub/part.json"));
    EXPECT_EQ(in_include.line, 1);
    // A place that names no tunnel the lines hold: the file alone.
    EXPECT_EQ(lines.keyAt("tunnels[7].listen", "extra").line, 0);
    EXPECT_EQ(lines.keyAt("tunnels[7].listen", "extra").file, file("main.json"));
}

TEST_F(SourceLinesTest, TunnelsThatDoNotCountUpGiveNoLines) {
    SourceLines miscounted = SourceLines::read(file("main.json"), 3);
    EXPECT_EQ(miscounted.side(0, "listen").line, 0);
    EXPECT_EQ(miscounted.side(0, "listen").file, file("main.json"));
    EXPECT_EQ(miscounted.stringInSide(1, "listen", "a.pem").line, 0);
}

TEST(JsonQuoted, EscapesWhatJsonMust) { EXPECT_EQ(jsonQuoted("a\"b\\c\td"), "\"a\\\"b\\\\c\\u0009d\""); }

}  // namespace
}  // namespace vextrolan

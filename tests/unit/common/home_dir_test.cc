#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/paths.h"

namespace vextrolan {
namespace {

// Stand-in getent and sh scripts alone on PATH, and HOME under the test's control.
class HomeDirLookup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/homedir-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_home_ = get("HOME");
        saved_path_ = get("PATH");
        ::setenv("PATH", dir_.c_str(), 1);
        ::unsetenv("HOME");
    }
    void TearDown() override {
        restore("HOME", saved_home_);
        restore("PATH", saved_path_);
        std::filesystem::remove_all(dir_);
    }

    // body runs under /bin/sh with the arguments in "$@"; only shell builtins are on PATH.
    void stub(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // A getent that answers only the expected query.
    void getentPrints(const std::string& out) {
        stub("getent",
             "[ \"$#:$1:$2\" = \"2:passwd:" + std::to_string(::getuid()) + "\" ] || exit 9\nprintf '" + out + "'");
    }
    void shPrints(const std::string& out) {
        stub("sh", "[ \"$#:$1:$2\" = \"2:-c:cd && pwd\" ] || exit 9\nprintf '" + out + "'");
    }

    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name, v->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::string dir_;
    std::optional<std::string> saved_home_, saved_path_;
};

TEST_F(HomeDirLookup, NonEmptyHomeIsTakenAsIs) {
    getentPrints("u:x:1:1::/from/getent:/bin/sh\\n");
    ::setenv("HOME", "/some/home/", 1);
    Result<std::string> home = HomeDir();
    ASSERT_TRUE(home) << home.error().text;
    EXPECT_EQ(*home, "/some/home/");
}

struct LookupCase {
    const char* name;
    const char* getent;  // nullptr: no getent on PATH
    const char* sh;
    const char* home;   // the expected result, or nullptr for an error
    const char* error;  // the expected error text, when home is nullptr
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class HomeDirFallbacks : public HomeDirLookup, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HomeDirFallbacks, FollowTheUserDatabaseThenTheShell) {
    const LookupCase& c = GetParam();
    ::setenv("HOME", "", 1);  // empty counts as unset
    if (c.getent) getentPrints(c.getent);
    shPrints(c.sh);
    Result<std::string> home = HomeDir();
    if (c.home) {
        ASSERT_TRUE(home) << home.error().text;
        EXPECT_EQ(*home, c.home);
    } else {
        ASSERT_FALSE(home) << *home;
        EXPECT_EQ(home.error().text, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeDirFallbacks,
    ::testing::Values(LookupCase{"SixthField", "root:x:0:0:Ro ot:/root dir :/bin/sh\\n", "/sh", "/root dir ", nullptr},
                      LookupCase{"EmptySixthField", "\\t u:x:1:1:::\\r\\n", "/sh", "", nullptr},
                      LookupCase{"ColonsInTheLastField", "u:x:1:1:g:/h:/bin/sh:x:y\\n", "/sh", "/h", nullptr},
                      LookupCase{"FewerFieldsUseTheShell", "u:x:1:1:g\\n", " /from/sh \\n", "/from/sh", nullptr},
                      LookupCase{"BlankOutputUsesTheShell", " \\n\\t", "/from/sh\\n", "/from/sh", nullptr},
                      LookupCase{"NoGetentUsesTheShell", nullptr, "/from/sh\\n", "/from/sh", nullptr},
                      LookupCase{"BlankShellOutput", nullptr, "\\n \\t\\r\\n", nullptr,
                                 "Blank output when reading home directory."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeDirLookup, FailingCommandsAreErrors) {
    stub("getent", "exit 2");
    shPrints("/from/sh");
    Result<std::string> home = HomeDir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().text, "getent: exit status 2");

    stub("getent", "exit 0");
    stub("sh", "echo /x; exit 1");
    home = HomeDir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().text, "sh: exit status 1");

    std::filesystem::remove(dir_ + "/getent");
    std::filesystem::remove(dir_ + "/sh");
    home = HomeDir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().text, "exec: \"sh\": executable file not found in $PATH");
}

struct SearchCase {
    const char* name;
    const char* path;  // PATH, with "@" standing for the stub folder; nullptr: unset
    const char* error;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class HomeDirSearch : public HomeDirLookup, public ::testing::WithParamInterface<SearchCase> {
protected:
    void SetUp() override {
        HomeDirLookup::SetUp();
        saved_cwd_ = std::filesystem::current_path();
        std::filesystem::create_directory(dir_ + "/rel");
        std::filesystem::create_directory(dir_ + "/relsh");
        std::filesystem::create_directory(dir_ + "/empty");
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(saved_cwd_);
        HomeDirLookup::TearDown();
    }
    std::filesystem::path saved_cwd_;
};

// getent and sh come from PATH alone: not from the C library's default search path when PATH is
// unset, and not through a relative element, even when that is where a match turns up first.
TEST_P(HomeDirSearch, RunsCommandsOnlyFromAbsolutePathElements) {
    const SearchCase& c = GetParam();
    stub("rel/getent", "echo 'u:x:1:1::/relative/getent:/bin/sh'");
    stub("rel/sh", "echo /relative/sh");
    stub("relsh/sh", "echo /relative/sh");
    shPrints("/absolute/sh");
    if (c.path) {
        std::string path = c.path;
        path.replace(path.find('@'), 1, dir_);
        ::setenv("PATH", path.c_str(), 1);
    } else {
        ::unsetenv("PATH");
        // An empty working directory, so that the search has nothing to find at all.
        std::filesystem::current_path(dir_ + "/empty");
    }
    Result<std::string> home = HomeDir();
    ASSERT_FALSE(home) << *home;
    EXPECT_EQ(home.error().text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeDirSearch,
    ::testing::Values(SearchCase{"PathUnset", nullptr, "exec: \"sh\": executable file not found in $PATH"},
                      SearchCase{"RelativeGetent", "rel:@",
                                 "exec: \"getent\": cannot run executable found relative to current directory"},
                      SearchCase{"RelativeShAfterNoGetent", "@/none:./relsh:@",
                                 "exec: \"sh\": cannot run executable found relative to current directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeDirLookup, ChildSeesNullInputAndItsErrorsAreDiscarded) {
    // A read from /dev/null ends at once; a terminal or pipe would hang or feed the child.
    stub("getent", "echo noise >&2\nif read x; then exit 5; fi\nprintf 'u:x:1:1::/quiet:/bin/sh'");
    Result<std::string> home = HomeDir();
    ASSERT_TRUE(home) << home.error().text;
    EXPECT_EQ(*home, "/quiet");
}

}  // namespace
}  // namespace vextrolan

#include "common/temp_files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace vextrolan {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A fresh directory for each test, with TMPDIR pointing into it and restored afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) old_tmpdir_ = old;
        char pattern[] = "/tmp/vx-temp-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        dir_ = base_ + "/tmp";
        fs::create_directory(dir_);
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        fs::remove_all(base_);
    }

    std::optional<std::string> old_tmpdir_;
    std::string base_;
    std::string dir_;
};

using CreateTempByDataTest = TempDirTest;

// With or without trailing "/" on TMPDIR the name is "<dir>/vextrolan-<digits>".
TEST_F(CreateTempByDataTest, WritesDataWithModeAndOwnerUnderRandomDecimalName) {
    bool root = geteuid() == 0;
    uid_t uid = root ? 65534 : geteuid();
    gid_t gid = root ? 65534 : getegid();
    mode_t old_umask = umask(0);
    for (const std::string& tmpdir : {dir_, dir_ + "/", dir_ + "//"}) {
        SCOPED_TRACE(tmpdir);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        TempFile file = CreateTempByData("{\n \"user\": \"x\"\n}", 0600, uid, gid, "vextrolan-");
        ASSERT_FALSE(file.error) << file.error->text;
        std::string prefix = dir_ + "/vextrolan-";
        ASSERT_EQ(file.path.compare(0, prefix.size(), prefix), 0) << file.path;
        std::string digits = file.path.substr(prefix.size());
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;

        struct stat st;
        ASSERT_EQ(lstat(file.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(readFile(file.path), "{\n \"user\": \"x\"\n}");
    }
    umask(old_umask);
}

TEST_F(CreateTempByDataTest, ModeIsSetExactlyWhateverTheUmask) {
    mode_t old_umask = umask(0077);
    TempFile file = CreateTempByData("x", 0640, geteuid(), getegid(), "vextrolan-");
    umask(old_umask);
    ASSERT_FALSE(file.error) << file.error->text;
    struct stat st;
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A name that is taken, by a file or by a planted symbolic link, is never opened: the next random
// number is tried and what was there stays as it was.
TEST_F(CreateTempByDataTest, TakenNamesAreSkippedAndLeftUntouched) {
    std::string victim = base_ + "/victim";
    writeFile(victim, "victim");
    writeFile(dir_ + "/vextrolan-1", "old");
    fs::create_symlink(victim, dir_ + "/vextrolan-2");
    std::uint32_t next = 1;
    TempFile file = createTempWith("new", 0600, geteuid(), getegid(), "vextrolan-",
                                   [&]() -> Result<std::uint32_t> { return next++; });
    ASSERT_FALSE(file.error) << file.error->text;
    EXPECT_EQ(file.path, dir_ + "/vextrolan-3");
    EXPECT_EQ(readFile(file.path), "new");
    EXPECT_EQ(readFile(dir_ + "/vextrolan-1"), "old");
    EXPECT_EQ(readFile(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(dir_ + "/vextrolan-2"));
}

TEST_F(CreateTempByDataTest, NoFileCreatedMeansEmptyPath) {
    setenv("TMPDIR", (base_ + "/missing").c_str(), 1);
    TempFile file =
        createTempWith("x", 0600, geteuid(), getegid(), "vextrolan-", []() -> Result<std::uint32_t> { return 7u; });
    EXPECT_EQ(file.path, "");
    ASSERT_TRUE(file.error);
    EXPECT_EQ(file.error->text, "open " + base_ + "/missing/vextrolan-7: No such file or directory");

    // Every name taken: the search gives up with the last error instead of looping for ever.
    setenv("TMPDIR", dir_.c_str(), 1);
    writeFile(dir_ + "/vextrolan-7", "old");
    file = createTempWith("x", 0600, geteuid(), getegid(), "vextrolan-", []() -> Result<std::uint32_t> { return 7u; });
    EXPECT_EQ(file.path, "");
    ASSERT_TRUE(file.error);
    EXPECT_EQ(file.error->text, "open " + dir_ + "/vextrolan-7: File exists");
    EXPECT_EQ(readFile(dir_ + "/vextrolan-7"), "old");
}

// Failures after the file exists come back with its path, so that the caller can remove it. They run
// in a child process, which drops root (when it has it) or limits its file size.
enum class Failure { kWrite, kChown };

// Runs in the death-test child: 0 when the error names the file, which exists and is returned.
int createAndFail(Failure failure, const std::string& dir) {
    uid_t target = 0;
    if (failure == Failure::kWrite) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1, 1};
        setrlimit(RLIMIT_FSIZE, &limit);
        target = geteuid();
    } else if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        return 2;
    }
    TempFile file = CreateTempByData("more than one byte", 0600, target, getegid(), "vextrolan-");
    struct stat st;
    bool exists = !file.path.empty() && stat(file.path.c_str(), &st) == 0;
    std::string expected_op = failure == Failure::kWrite ? "write " : "chown ";
    std::string text = file.error ? file.error->text : "";
    fprintf(stderr, "%s|%s|%d\n", file.path.c_str(), text.c_str(), exists);
    bool ok =
        exists && file.path.rfind(dir + "/vextrolan-", 0) == 0 && text.rfind(expected_op + file.path + ": ", 0) == 0;
    return ok ? 0 : 1;
}

class CreateTempFailure : public TempDirTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(CreateTempFailure, ReturnsThePathWithTheError) {
    // An unprivileged child must reach and write the directory.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(dir_, fs::perms::all);
    EXPECT_EXIT(_exit(createAndFail(GetParam(), dir_)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(AfterCreation, CreateTempFailure, ::testing::Values(Failure::kWrite, Failure::kChown),
                         [](const auto& info) { return info.param == Failure::kWrite ? "Write" : "Chown"; });

// A directory on the way to TMPDIR: "{B}/gate", with this mode, owner and group.
struct SearchCase {
    const char* name;
    mode_t gate_mode;
    uid_t gate_uid;
    gid_t gate_gid;
    std::vector<gid_t> groups;  // the copy's supplementary groups
    bool through_link;          // TMPDIR reaches the directory through a link from an open folder
    bool searchable;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class TempDirSearch : public TempDirTest, public ::testing::WithParamInterface<SearchCase> {};

constexpr uid_t kUser = 40001;
constexpr gid_t kGroup = 40002;

// No error when the copy may, otherwise exactly the refusal.
void expectVerdict(const Status& err, bool allowed, const std::string& refusal) {
    if (allowed) {
        EXPECT_FALSE(err) << err->text;
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, refusal);
    }
}

// The copy runs as kUser:kGroup; TMPDIR is "{B}/gate/tmp", or "{B}/open/link" leading there.
TEST_P(TempDirSearch, EveryDirectoryOnTheWayIsSearchableByTheCopy) {
    const SearchCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    std::string gate = base_ + "/gate", open = base_ + "/open";
    fs::create_directories(gate + "/tmp");
    fs::create_directory(open);
    fs::create_directory_symlink(gate + "/tmp", open + "/link");
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod((gate + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(chown(gate.c_str(), c.gate_uid, c.gate_gid), 0);
    ASSERT_EQ(chmod(gate.c_str(), c.gate_mode), 0);
    setenv("TMPDIR", (c.through_link ? open + "/link" : gate + "/tmp").c_str(), 1);

    expectVerdict(checkTempDirSearchable(kUser, kGroup, c.groups), c.searchable,
                  "search " + gate + ": permission denied for user id 40001");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TempDirSearch,
    ::testing::Values(SearchCase{"OthersMaySearch", 0701, 0, 0, {}, false, true},
                      SearchCase{"OwnerOnly", 0700, 0, 0, {kGroup}, false, false},
                      SearchCase{"OwnedByTheUser", 0700, kUser, 0, {}, false, true},
                      SearchCase{"OwnerBitDecidesForTheOwner", 0071, kUser, kGroup, {}, false, false},
                      SearchCase{"PrimaryGroup", 0710, 0, kGroup, {}, false, true},
                      SearchCase{"SupplementaryGroup", 0710, 0, 40003, {40004, 40003}, false, true},
                      SearchCase{"OtherGroup", 0710, 0, 40003, {40004}, false, false},
                      SearchCase{"GroupBitDecidesForTheGroup", 0701, 0, kGroup, {}, false, false},
                      SearchCase{"ClosedBehindALink", 0700, 0, 0, {}, true, false},
                      SearchCase{"OpenBehindALink", 0711, 0, 0, {}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempDirTest, SuperuserSearchesEverything) {
    ASSERT_EQ(chmod(base_.c_str(), 0), 0);
    EXPECT_FALSE(checkTempDirSearchable(0, 0, {}));
    ASSERT_EQ(chmod(base_.c_str(), 0700), 0);
}

// TMPDIR itself, "{B}/tmp", with this mode, owner and group, and whether the copy (kUser:kGroup with
// these supplementary groups) could remove a file of its own from it.
struct RemoveCase {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool removable;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class TempDirRemove : public TempDirTest, public ::testing::WithParamInterface<RemoveCase> {};

// The kernel's own answer is asked too: a child with the copy's ids tries to remove a file it owns.
TEST_P(TempDirRemove, TheCopyCanRemoveItsOwnFile) {
    const RemoveCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    std::string file = dir_ + "/vextrolan-1";
    writeFile(file, "secret");
    ASSERT_EQ(chown(file.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(chown(dir_.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);

    expectVerdict(checkTempDirRemovable(kUser, kGroup, c.groups), c.removable,
                  "write " + dir_ + ": permission denied for user id 40001");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool dropped = setgroups(c.groups.size(), c.groups.data()) == 0 && setgid(kGroup) == 0 && setuid(kUser) == 0;
        _exit(!dropped ? 2 : unlink(file.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not take the copy's ids";
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.removable) << "the kernel disagrees";
}

INSTANTIATE_TEST_SUITE_P(Modes, TempDirRemove,
                         ::testing::Values(RemoveCase{"StickyOpenToAll", 01777, 0, 0, {}, true},
                                           RemoveCase{"OpenToAll", 0777, 0, 0, {}, true},
                                           RemoveCase{"OthersReadAndSearchOnly", 0755, 0, 0, {}, false},
                                           RemoveCase{"StickyGrantsNothing", 01755, 0, 0, {}, false},
                                           RemoveCase{"OthersWriteWithoutSearch", 0776, 0, 0, {}, false},
                                           RemoveCase{"OwnedByTheUser", 0700, kUser, 0, {}, true},
                                           RemoveCase{"StickyOwnedByTheUser", 01700, kUser, 0, {}, true},
                                           RemoveCase{"OwnerBitsDecideForTheOwner", 0577, kUser, 0, {}, false},
                                           RemoveCase{"PrimaryGroup", 0770, 0, kGroup, {}, true},
                                           RemoveCase{"StickyGroup", 01730, 0, kGroup, {}, true},
                                           RemoveCase{"SupplementaryGroup", 0770, 0, 40003, {40004, 40003}, true},
                                           RemoveCase{"GroupBitsDecideForTheGroup", 0757, 0, kGroup, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempDirTest, SuperuserRemovesEverywhere) {
    ASSERT_EQ(chmod(dir_.c_str(), 0), 0);
    EXPECT_FALSE(checkTempDirRemovable(0, 0, {}));
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

// The file is made where the copy will look for it: "link/.." is taken lexically by both.
TEST_F(TempDirTest, FileIsMadeWhereTheCopyRemovesIt) {
    fs::create_directories(base_ + "/far/away");
    fs::create_directory_symlink(base_ + "/far/away", dir_ + "/link");
    setenv("TMPDIR", (dir_ + "/link/..").c_str(), 1);
    TempFile file =
        createTempWith("x", 0600, geteuid(), getegid(), "vextrolan-", []() -> Result<std::uint32_t> { return 5u; });
    ASSERT_FALSE(file.error) << file.error->text;
    EXPECT_EQ(file.path, dir_ + "/vextrolan-5");
    EXPECT_FALSE(fs::exists(base_ + "/far/vextrolan-5"));
    EXPECT_FALSE(DeleteTempFiles(file.path));
    EXPECT_FALSE(fs::exists(file.path));
}

// TMPDIR pattern, the path given (both with "{D}" for the test's temporary directory and "{B}" for
// its parent), and whether the file named by `target` is removed.

struct DeleteCase {
    const char* name;
    const char* tmpdir;  // nullptr: unset
    const char* path;
    const char* target;
    bool removed;
};

class DeleteTempFilesTest : public TempDirTest, public ::testing::WithParamInterface<DeleteCase> {
protected:
    std::string expand(std::string s) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{D}", dir_}, {"{B}", base_}}) {
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
        }
        return s;
    }
};

TEST_P(DeleteTempFilesTest, RemovesOnlyInsideTheTemporaryDirectory) {
    const DeleteCase& c = GetParam();
    fs::create_directory(base_ + "/etc");
    fs::create_directory(dir_ + "-other");
    fs::create_directory_symlink(base_ + "/etc", dir_ + "/link");
    writeFile(base_ + "/x", "x");
    writeFile(base_ + "/etc/x", "x");
    writeFile(dir_ + "/x", "x");
    writeFile(dir_ + "-other/x", "x");
    // The "/tmp" case puts a file of its own into the real /tmp.
    std::string own_tmp = "/tmp/vx-delete-test-" + std::to_string(getpid());
    writeFile(own_tmp, "x");

    if (c.tmpdir == nullptr) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", expand(c.tmpdir).c_str(), 1);
    }
    std::string path = expand(c.path);
    std::string target = c.target[0] == '/' ? c.target : expand(c.target);
    if (target == "/tmp/own") target = own_tmp;
    if (path == "/tmp/own") path = own_tmp;

    Status err = DeleteTempFiles(path);
    EXPECT_FALSE(err) << err->text;
    EXPECT_EQ(!fs::exists(target), c.removed) << target;
    // Nothing but the target ever goes.
    for (const std::string& other : {base_ + "/x", base_ + "/etc/x", dir_ + "/x", dir_ + "-other/x", own_tmp}) {
        if (other != target) {
            EXPECT_TRUE(fs::exists(other)) << other;
        }
    }
    fs::remove(own_tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Prefix, DeleteTempFilesTest,
    ::testing::Values(DeleteCase{"Inside", "{D}", "{D}/x", "{D}/x", true},
                      DeleteCase{"TrailingSlash", "{D}/", "{D}/x", "{D}/x", true},
                      DeleteCase{"ManyTrailingSlashes", "{D}///", "{D}/x", "{D}/x", true},
                      DeleteCase{"DoubledSlashInPath", "{D}", "{D}//x", "{D}/x", true},
                      DeleteCase{"Outside", "{D}", "{B}/etc/x", "{B}/etc/x", false},
                      DeleteCase{"DotDotLeadsOut", "{D}", "{D}/../etc/x", "{B}/etc/x", false},
                      DeleteCase{"DeepDotDotLeadsOut", "{D}", "{D}/link/../../x", "{B}/x", false},
                      // Lexically this is "{D}/x", while the kernel would follow the link to "{B}/etc/.." and reach
                      // "{B}/x"; the file inside the directory is the one removed.
                      DeleteCase{"DotDotAfterLinkStaysInside", "{D}", "{D}/link/../x", "{D}/x", true},
                      DeleteCase{"SiblingWithSamePrefix", "{D}", "{D}-other/x", "{D}-other/x", false},
                      DeleteCase{"EmptyTmpdirMeansTmp", "", "/tmp/own", "/tmp/own", true},
                      DeleteCase{"UnsetTmpdirMeansTmp", nullptr, "/tmp/own", "/tmp/own", true},
                      DeleteCase{"TmpdirSetElsewhereLeavesTmp", "{D}", "/tmp/own", "/tmp/own", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TempDirTest, DeleteOfMissingFileInsideIsAnError) {
    Status err = DeleteTempFiles(dir_ + "/gone");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "remove " + dir_ + "/gone: No such file or directory");
}

TEST_F(TempDirTest, RelativePathUnderAnAbsoluteTmpdirIsNeverRemoved) {
    // A configuration file of the user's, named relative to a working directory that happens to be
    // the temporary directory.
    writeFile(dir_ + "/my.json", "x");
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir_);
    for (const char* path : {"my.json", "./my.json", "../tmp/my.json", "tmp/my.json"}) {
        Status err = DeleteTempFiles(path);
        EXPECT_FALSE(err) << path << ": " << err->text;
        EXPECT_TRUE(fs::exists(dir_ + "/my.json")) << path;
    }
    fs::current_path(old_cwd);
}

TEST_F(TempDirTest, RelativeTmpdirMatchesThePathAsGiven) {
    writeFile(base_ + "/x", "x");
    writeFile(dir_ + "/x", "x");
    fs::path old_cwd = fs::current_path();
    fs::current_path(base_);
    setenv("TMPDIR", "./tmp", 1);
    Status kept = DeleteTempFiles("tmp/../x");
    Status gone = DeleteTempFiles("tmp/x");
    fs::current_path(old_cwd);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(gone);
    EXPECT_TRUE(fs::exists(base_ + "/x"));
    EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

}  // namespace
}  // namespace vextrolan

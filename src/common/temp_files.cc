#include "common/temp_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/paths.h"

namespace vextrolan {
namespace {

// Gives up after this many names in a row are taken, as something is then clearly wrong.
constexpr int kMaxAttempts = 10000;

Result<std::uint32_t> systemRandom() {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("getrandom");
        }
        got += static_cast<size_t>(n);
    }
    return value;
}

Status writeAllTo(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// "/", "/a" and "/a/b" for "/a/b".
std::vector<std::string> directoriesOn(const std::string& absolute) {
    std::vector<std::string> dirs{"/"};
    for (size_t slash = absolute.find('/', 1);; slash = absolute.find('/', slash + 1)) {
        std::string dir = absolute.substr(0, slash);
        if (dir.size() > 1) dirs.push_back(dir);
        if (slash == std::string::npos) break;
    }
    return dirs;
}

// The permission bits that apply to the ids, moved to the place of the other bits: the owner's for
// the owner, the group's when one of the groups matches, the others' for anyone else.
mode_t bitsFor(const struct stat& st, std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups) {
    if (st.st_uid == uid) return (st.st_mode & S_IRWXU) >> 6;
    if (st.st_gid == gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
        return (st.st_mode & S_IRWXG) >> 3;
    }
    return st.st_mode & S_IRWXO;
}

// Whether the ids have all of `wanted` (other bits) on the directory; the error names the
// operation refused.
Status checkAccess(const std::string& dir, std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups,
                   mode_t wanted, const char* operation) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return systemError("stat", dir);
    if ((bitsFor(st, uid, gid, groups) & wanted) != wanted) {
        return Error(std::string(operation) + " " + dir + ": permission denied for user id " + std::to_string(uid),
                     EACCES);
    }
    return std::nullopt;
}

}  // namespace

Status checkTempDirSearchable(std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups) {
    if (uid == 0) return std::nullopt;
    Result<std::string> lexical = absPath(tempDir());
    if (!lexical) return lexical.error();
    std::vector<std::string> dirs = directoriesOn(*lexical);
    // The directories a symbolic link leads through must be searchable too.
    if (char* resolved = ::realpath(lexical->c_str(), nullptr)) {
        for (std::string& dir : directoriesOn(resolved)) dirs.push_back(std::move(dir));
        std::free(resolved);
    }
    for (const std::string& dir : dirs) {
        if (Status err = checkAccess(dir, uid, gid, groups, S_IXOTH, "search")) return err;
    }
    return std::nullopt;
}

Status checkTempDirRemovable(std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups) {
    if (uid == 0) return std::nullopt;
    Result<std::string> dir = absPath(tempDir());
    if (!dir) return dir.error();
    // Removing a name takes write and search permission on its directory. A sticky directory (/tmp)
    // asks besides that the remover own the file or the directory; the file is the copy's own, so
    // there the same two bits decide.
    return checkAccess(*dir, uid, gid, groups, S_IWOTH | S_IXOTH, "write");
}

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempFile createTempWith(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                        const std::string& prefix, const std::function<Result<std::uint32_t>()>& random) {
    // Cleaned as DeleteTempFiles cleans it, so that the copy removes the very file made here: through
    // "link/.." the kernel would create it beside the link's target instead.
    std::string dir = cleanPath(tempDir());
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir += '/';

    TempFile out;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        Result<std::uint32_t> number = random();
        if (!number) return {"", number.error()};
        std::string path = dir + prefix + std::to_string(*number);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out.path = std::move(path);
        } else if (errno != EEXIST || attempt + 1 >= kMaxAttempts) {
            return {"", systemError("open", path)};
        }
    }

    out.error = writeAllTo(fd, data, out.path);
    // Mode and owner go on the descriptor: by path, a file swapped in meanwhile would be changed instead.
    if (!out.error && fchmod(fd, mode) != 0) out.error = systemError("chmod", out.path);
    if (!out.error && fchown(fd, uid, gid) != 0) out.error = systemError("chown", out.path);
    if (close(fd) != 0 && !out.error) out.error = systemError("close", out.path);
    return out;
}

TempFile CreateTempByData(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                          const std::string& prefix) {
    return createTempWith(data, mode, uid, gid, prefix, systemRandom);
}

Status DeleteTempFiles(const std::string& path) {
    // The path as given is compared with the temporary directory, both cleaned lexically and neither
    // made absolute: ".." cannot lead out of the directory ("/tmp/../etc/x" is "/etc/x"), and a
    // relative path, which names something only through the working directory, never matches an
    // absolute directory. The cleaned path is also the one removed, so a symbolic link inside the
    // directory cannot redirect the removal elsewhere through a "..".
    std::string prefix = cleanPath(tempDir());
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    std::string cleaned = cleanPath(path);
    if (cleaned.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (unlink(cleaned.c_str()) != 0) return systemError("remove", cleaned);
    return std::nullopt;
}

}  // namespace vextrolan

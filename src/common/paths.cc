/*
 * Normalises path strings purely as text, and works out where the program itself lives from its
 * argument list. The normalising is done in cleanPath, to which dirName, joinPath and absPath hand
 * their results. ExecDir takes the directory of what executablePath returns, and that function
 * either checks programArgs[0] directly or searches PATH through lookPath before making the name
 * absolute. So programArgs must be filled first, and a relative name resolves correctly only while
 * the working directory is still the one it was given against.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vextrolan {

std::vector<std::string> programArgs;

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Elements act as a stack: "/a/./b/../c" pushes "a", skips ".", pushes "b", pops it at ".."
    // and pushes "c", giving "/a/c".
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A kept ".." is not popped by the next one, so "../../a" stays whole. In a rooted
            // path nothing lies above "/", so "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash stays in the piece that is cleaned, so "/a" yields "/" rather than the "." of an
    // empty path.
    return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

Result<std::string> absPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return systemError("getwd");
    return joinPath(buf, path);
}

namespace {

Status checkExecutable(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return systemError("stat", file);
    // One execute bit of any class is enough here, whoever the caller is. Directories are ruled
    // out first because their execute bits mean search permission.
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
        return Error("exec: \"" + file + "\": permission denied", EACCES);
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path_list = env ? env : "";
    size_t i = 0;
    // The "<=" admits the empty element after a trailing colon: for "/bin:" i reaches 5, the size,
    // and one more round runs.
    while (i <= path_list.size()) {
        size_t j = path_list.find(':', i);
        if (j == std::string::npos) j = path_list.size();
        std::string dir = path_list.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        // A set Status means failure, so an absent or unusable candidate just moves the search to
        // the next directory.
        if (checkExecutable(candidate)) continue;
        if (dir.front() != '/') {
            // Running a program only because the working directory happens to hold it is refused.
            return Error("exec: \"" + name + "\": cannot run executable found relative to current directory");
        }
        return candidate;
    }
    return Error("exec: \"" + name + "\": executable file not found in $PATH", ENOENT);
}

Result<std::string> executablePath() {
    if (programArgs.empty() || programArgs[0].empty()) {
        return Error("exec: no command");
    }
    const std::string& name = programArgs[0];
    std::string found;
    if (name.find('/') != std::string::npos) {
        if (Status err = checkExecutable(name)) return *err;
        found = name;
    } else {
        Result<std::string> looked_up = lookPath(name);
        if (!looked_up) return looked_up.error();
        found = *looked_up;
    }
    return absPath(found);
}

Result<std::string> ExecDir() {
    Result<std::string> exe = executablePath();
    if (!exe) return exe.error();
    return dirName(*exe);
}

}  // namespace vextrolan

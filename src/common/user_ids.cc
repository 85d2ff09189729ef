#include "common/user_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>
#include <vector>

namespace vextrolan {
namespace {

// UserIds takes the ids without a cast, so a wider or signed type would change values silently;
// the build stops instead.
static_assert(std::is_unsigned_v<uid_t> && std::numeric_limits<uid_t>::max() <= UINT32_MAX,
              "user ids are handed on as unsigned 32-bit numbers");
static_assert(std::is_unsigned_v<gid_t> && std::numeric_limits<gid_t>::max() <= UINT32_MAX,
              "group ids are handed on as unsigned 32-bit numbers");

// The *_r lookups want a caller-supplied buffer; entries with long member lists need more than the
// suggested size, so it grows until the entry fits.
template <typename Entry, typename Lookup>
Result<bool> lookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer, int size_hint) {
    // sysconf gives -1 when the system suggests no size; the loop then starts from 1024 bytes.
    long hint = sysconf(size_hint);
    buffer.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        Entry* found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        // Doubling ends once the buffer has 16 MiB: from 1024 bytes that is 14 rounds, after which
        // ERANGE is returned as an error.
        if (rc == ERANGE && buffer.size() < (size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr) return true;
        // "Not found" is a null result with 0 or one of the codes glibc documents for it.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return false;
        // The text stays empty because callers read only the number and name the user or group
        // themselves.
        return Error("", rc);
    }
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
    UserIds ids;
    passwd pw{};
    std::vector<char> buffer;
    Result<bool> found =
        lookUp([&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(user.c_str(), e, b, n, r); }, pw,
               buffer, _SC_GETPW_R_SIZE_MAX);
    if (!found) return systemError("user: lookup username " + user, found.error().sys_errno);
    if (!*found) return Error("user: unknown user " + user);
    ids.uid = pw.pw_uid;
    ids.gid = pw.pw_gid;

    if (!group.empty()) {
        struct group gr {};
        Result<bool> found_group = lookUp(
            [&](struct group* e, char* b, size_t n, struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
            gr, buffer, _SC_GETGR_R_SIZE_MAX);
        if (!found_group) return systemError("group: lookup groupname " + group, found_group.error().sys_errno);
        if (!*found_group) return Error("group: unknown group " + group);
        ids.gid = gr.gr_gid;
    }
    return ids;
}

Result<std::string> currentUserName() {
    uid_t uid = getuid();
    passwd pw{};
    std::vector<char> buffer;
    Result<bool> found = lookUp([&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
                                pw, buffer, _SC_GETPW_R_SIZE_MAX);
    if (!found) return systemError("user: lookup userid " + std::to_string(uid), found.error().sys_errno);
    if (!*found) return Error("user: unknown userid " + std::to_string(uid));
    return std::string(pw.pw_name);
}

}  // namespace vextrolan

#include "launch/daemon_launch.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "common/paths.h"
#include "common/status.h"
#include "config/model.h"
#include "launch/proc_attr.h"

namespace vextrolan {
namespace {

// The copy reads the file with the ordinary configuration reader; one space per level puts every
// value on its own line.
constexpr const char* kHandOverIndent = " ";
constexpr const char* kTempPrefix = "vextrolan-";

void removeTempFile(const std::string& path) {
    if (path.empty()) return;
    if (Status err = DeleteTempFiles(path)) {
        warnError(*err, "Failed to delete temporary configuration file %s.", {path});
    }
}

[[noreturn]] void abortAfterRemoving(const std::string& path, const Error& err, const char* message) {
    removeTempFile(path);
    abortWithError(err, kLaunch, message);
}

// The copy gets the file and the two options that shape its output; nothing else is forwarded.
std::vector<std::string> daemonArgs(const std::string& executable, const std::string& config_file, bool mono,
                                    bool show_pid) {
    std::vector<std::string> args{executable, "--daemon", "--config", config_file};
    if (mono) args.emplace_back("--mono");
    if (show_pid) args.emplace_back("--show-pid");
    return args;
}

// The supplementary groups the copy will have: the group alone when the superuser launches it,
// otherwise this process's own, which an ordinary user cannot change.
std::vector<gid_t> copyGroups(gid_t gid, bool as_superuser) {
    if (as_superuser) return {gid};
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) < 0) groups.clear();
    return groups;
}

}  // namespace

LaunchPlan prepareLaunch() {
    if (globalConfig.User.empty()) {
        Result<std::string> name = currentUserName();
        if (!name) abortWithError(name.error(), kLaunch, "Failed to get current user.");
        globalConfig.User = *name;
    }
    Result<UserIds> ids = GetUserIds(globalConfig.User, globalConfig.Group);
    if (!ids) abortWithError(ids.error(), kLaunch, "Failed to get user %s information.", {globalConfig.User});
    // The writer has no failure of its own, so "Failed to convert configuration." cannot arise here.
    return LaunchPlan{*ids, encodeJson(globalConfig, kHandOverIndent)};
}

void launchDaemon(const LaunchPlan& plan) {
    // The copy must be able to reach the file, or it fails after this process has ended with 0 and
    // the pass phrases stay behind in it; so nothing is written unless it can.
    bool as_superuser = geteuid() == 0;
    if (Status err = checkTempDirSearchable(plan.ids.uid, plan.ids.gid, copyGroups(plan.ids.gid, as_superuser))) {
        abortWithError(*err, kLaunch, "Failed to create temporary file.");
    }
    TempFile file = CreateTempByData(plan.serialised, 0600, plan.ids.uid, plan.ids.gid, kTempPrefix);
    if (file.error) abortAfterRemoving(file.path, *file.error, "Failed to create temporary file.");

    Result<std::string> exe = executablePath();
    if (!exe) abortAfterRemoving(file.path, exe.error(), "Failed to fetch vextrolan exectable path.");

    Credential cred{plan.ids.uid, plan.ids.gid, as_superuser};
    Result<pid_t> child = startProcess(*exe, daemonArgs(*exe, file.path, monoOutput, options.show_pid), cred);
    if (!child) abortAfterRemoving(file.path, child.error(), "Failed to start daemon process.");
}

}  // namespace vextrolan

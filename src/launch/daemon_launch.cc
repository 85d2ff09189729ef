#include "launch/daemon_launch.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "common/secret_text.h"
#include "common/status.h"
#include "config/json_value.h"
#include "config/locate.h"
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

// The copy gets the file and the two options that shape its output, and after the options the
// configuration file this process read, which a reload reads again; nothing else is forwarded.
std::vector<std::string> daemonArgs(const std::string& executable, const std::string& config_file, bool mono,
                                    bool show_pid, const std::string& original) {
    std::vector<std::string> args{executable, "--daemon", "--config", config_file};
    if (mono) args.emplace_back("--mono");
    if (show_pid) args.emplace_back("--show-pid");
    args.emplace_back("--");
    args.push_back(original);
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

// The writer turns bytes that are not UTF-8 into U+FFFD, so such a pass phrase, key or certificate
// would reach the copy altered and fail there, after this process has reported success. The error
// names the first such field by its place in the hand-over file.
Status checkSecretsSurviveSerialising(const Config& config) {
    if (!config.Tunnels) return std::nullopt;
    auto check = [](const std::string& text, const std::string& field) -> Status {
        if (isValidUtf8(text)) return std::nullopt;
        return Error(field + " is not valid UTF-8 and would be changed by the hand-over file");
    };
    auto side = [&](const OptList<CertKeyPair>& certs, const OptList<CertItem>& cas,
                    const std::string& where) -> Status {
        for (size_t j = 0; certs && j < certs->size(); ++j) {
            const CertKeyPair& pair = (*certs)[j];
            std::string at = where + ".certs[" + std::to_string(j) + "].";
            if (Status err = check(pair.CertPem, at + "cert_pem")) return err;
            if (Status err = check(pair.KeyPem, at + "key_pem")) return err;
            if (Status err = check(pair.Passphrase, at + "passphrase")) return err;
        }
        for (size_t k = 0; cas && k < cas->size(); ++k) {
            if (Status err = check((*cas)[k].CertPem, where + ".ca_pem[" + std::to_string(k) + "].cert_pem")) {
                return err;
            }
        }
        return std::nullopt;
    };
    for (size_t i = 0; i < config.Tunnels->size(); ++i) {
        const Tunnel& t = (*config.Tunnels)[i];
        std::string at = "tunnels[" + std::to_string(i) + "]";
        if (Status err = side(t.Listen.Certs, t.Listen.CADatas, at + ".listen")) return err;
        if (Status err = side(t.Connect.Certs, t.Connect.CADatas, at + ".connect")) return err;
    }
    return std::nullopt;
}

}  // namespace

LaunchPlan prepareLaunch(bool mono, bool show_pid) {
    if (globalConfig.User.empty()) {
        Result<std::string> name = currentUserName();
        if (!name) abortWithError(name.error(), kLaunch, "Failed to get current user.");
        globalConfig.User = *name;
    }
    Result<UserIds> ids = GetUserIds(globalConfig.User, globalConfig.Group);
    if (!ids) abortWithError(ids.error(), kLaunch, "Failed to get user %s information.", {globalConfig.User});
    return LaunchPlan{*ids, encodeJson(globalConfig, kHandOverIndent), mono, show_pid, configFile};
}

void wipeSerialised(LaunchPlan& plan) { wipeString(plan.serialised); }

void launchDaemon(const LaunchPlan& plan) {
    // A foreground run uses the record itself, so only a launch needs the text to be exact.
    if (Status err = checkSecretsSurviveSerialising(globalConfig)) {
        abortWithError(*err, kLaunch, "Failed to convert configuration.");
    }
    // The copy must be able to reach the file and to remove it, or the pass phrases stay behind in
    // it after this process has ended with 0; so nothing is written unless it can do both.
    bool as_superuser = geteuid() == 0;
    const std::vector<gid_t> groups = copyGroups(plan.ids.gid, as_superuser);
    Status unfit = checkTempDirSearchable(plan.ids.uid, plan.ids.gid, groups);
    if (!unfit) unfit = checkTempDirRemovable(plan.ids.uid, plan.ids.gid, groups);
    if (unfit) abortWithError(*unfit, kLaunch, "Failed to create temporary file.");
    TempFile file = CreateTempByData(plan.serialised, 0600, plan.ids.uid, plan.ids.gid, kTempPrefix);
    if (file.error) abortAfterRemoving(file.path, *file.error, "Failed to create temporary file.");

    Result<std::string> exe = executablePath();
    if (!exe) abortAfterRemoving(file.path, exe.error(), "Failed to fetch vextrolan exectable path.");

    Credential cred{plan.ids.uid, plan.ids.gid, as_superuser};
    Result<pid_t> child =
        startProcess(*exe, daemonArgs(*exe, file.path, plan.mono, plan.show_pid, plan.original), cred);
    if (!child) abortAfterRemoving(file.path, child.error(), "Failed to start daemon process.");
}

}  // namespace vextrolan

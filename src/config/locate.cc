#include "config/locate.h"

#include <cerrno>

#include "common/paths.h"
#include "common/status.h"
#include "config/model.h"

namespace vextrolan {

std::string configPath;
std::string configFile;
std::vector<UnknownKey> unknownKeys;

namespace {

constexpr const char* kDefaultName = "vextrolan.json";
constexpr const char* kSystemPath = "/etc/vextrolan/config.json";

// Reads the file into globalConfig, noting the keys no record knows; only the file that is read in
// the end keeps its notes.
Status readNoting(const std::string& path) {
    unknownKeys.clear();
    configFile = path;
    return globalConfig.ReadConfigFile(
        path, [](const std::string& place, std::string_view key, std::span<const std::string_view> known) {
            unknownKeys.push_back(
                UnknownKey{place, std::string(key), std::vector<std::string>(known.begin(), known.end())});
        });
}

// Reads one default candidate. Returns false when it does not exist, which includes a missing
// include inside it; any other failure ends the search and the process.
bool tryCandidate(const std::string& path) {
    Status err = readNoting(path);
    if (!err) {
        configPath = path;
        return true;
    }
    if (err->sys_errno == ENOENT) return false;
    abortWithError(*err, kConfig, "Failed to read configuration file: %s.", {path});
}

}  // namespace

void readConfig(const std::string& config_path) {
    if (!config_path.empty()) {
        configPath = config_path;
        Result<std::string> abs = absPath(config_path);
        if (!abs) {
            abortWithError(abs.error(), kOptions, "Cannot get the absolute path to configuration file: %s.",
                           {config_path});
        }
        if (Status err = readNoting(*abs)) {
            abortWithError(*err, kConfig, "Failed to read configuration file: %s.", {*abs});
        }
        return;
    }

    // Each directory is looked up only when the candidates before it are missing, so a failing
    // lookup warns only when it matters.
    Result<std::string> home = HomeDir();
    if (!home) {
        warnError(home.error(), "Failed to fetch home path.");
    } else if (tryCandidate(joinPath(*home, kDefaultName))) {
        return;
    }

    Result<std::string> exec_dir = ExecDir();
    if (!exec_dir) {
        warnError(exec_dir.error(), "Failed to fetch executable path.");
    } else if (tryCandidate(joinPath(*exec_dir, kDefaultName))) {
        return;
    }

    if (tryCandidate(kSystemPath)) return;
    abortWith(kFiles, "Cannot find configuration file.");
}

}  // namespace vextrolan

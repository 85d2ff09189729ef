// The entry operation: banner, one mode, and always an explicit end of the process.
#include <sys/prctl.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/source_units.h"
#include "check/reload.h"
#include "common/paths.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "config/certificate_texts.h"
#include "config/load_files.h"
#include "config/locate.h"
#include "config/model.h"
#include "console/show_config.h"
#include "console/usage.h"
#include "launch/daemon_launch.h"
#include "services/metrics_start.h"
#include "services/runtime.h"

using namespace vextrolan;

namespace {

// Not dumpable: no core file, and /proc entries of this process that only its owner could read
// (mem, environ, and the like) become root's.
void closeToOtherProcesses() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace

// The file a reload reads: the one this process read, or for the background copy the one its
// launcher read, which the copy is given after its options.
std::string reloadPath() {
    if (!options.daemon) return configFile;
    for (std::size_t i = 1; i + 1 < programArgs.size(); ++i) {
        if (programArgs[i] == "--") return programArgs[i + 1];
    }
    return "";
}

void reload(Daemon& daemon) {
    static const std::string path = reloadPath();
    if (path.empty()) {
        warn("Failed to reload configuration: %s.", {std::string("the configuration file is not known")});
        return;
    }
    reloadConfiguration(daemon, path);
}

int main(int argc, char** argv) {
    // Console writes whose reader went away are ignored, so every mode still ends with its own status.
    ::signal(SIGPIPE, SIG_IGN);
    registerSourceUnits();
    programArgs.assign(argv, argv + argc);
    handleStartupOptions(std::vector<std::string>(programArgs.begin() + (argc > 0 ? 1 : 0), programArgs.end()));
    // The copy runs under ids it was given at its start, which leaves it open to every other process of
    // that user through /proc (memory and environment, pass phrases included) unless it closes itself
    // before it reads its configuration.
    if (options.daemon) closeToOtherProcesses();

    if (!options.daemon) showVersion();
    writeOut("\n");

    if (options.version) {
        // The banner is the whole version output.
    } else if (options.help) {
        showUsage();
    } else {
        readConfig(options.config);
        if (options.showcfg) {
            showConfig(options.passphrase);
        } else if (options.daemon) {
            if (options.config.empty()) abortWith(kOptions, "The %s option is required.", {"--config"});
            if (Status err = DeleteTempFiles(options.config)) {
                warnError(*err, "Failed to delete temporary configuration file %s.", {options.config});
            }
            // The pass phrases came in the hand-over file for this alone; the tunnels get no copy.
            decodeKeyPairs(globalConfig);
            forgetPassphrases(globalConfig);
            runDaemon(options.show_pid, reload);
        } else {
            if (globalConfig.Strict.valueOr(false)) {
                // Strict: every key and word the program does not know is a fault of the file.
                std::vector<UnknownEntry> unknown = unknownEntries(unknownKeys, globalConfig, configFile);
                for (const UnknownEntry& e : unknown) warn(e.message);
                if (!unknown.empty()) {
                    abortWith(kConfig, "Strict mode: %d unknown keys or words in configuration file %s.",
                              {static_cast<std::int64_t>(unknown.size()), configFile});
                }
            } else {
                for (const Message& m : nearMissWarnings(unknownKeys, globalConfig, configFile)) warn(m);
            }
            // A misspelled security key or an unknown client-certificate word would start the tunnel
            // unprotected; refused before any certificate is read or any file written.
            std::vector<Refusal> refusals = startRefusals(unknownKeys, globalConfig, configFile);
            if (!refusals.empty()) abortWith(kFiles, refusals.front().message);
            loadFiles();
            // Here, with the start's other checks, where a foreground run and a launching parent both
            // pass; the copy gets the same texts and does not repeat them.
            for (const Message& m : certificateDateWarnings(globalConfig, std::time(nullptr))) warn(m);
            for (const Tunnel& t : globalConfig.Tunnels.value_or(std::vector<Tunnel>{})) {
                if (std::optional<Message> m = ticketKeyFileWarning(t.Listen)) warn(*m);
            }
            checkMetricsSettings(globalConfig);
            // Closed only now, so that the prompts and their terminal commands work as before.
            if (options.foreground) closeToOtherProcesses();
            LaunchPlan plan = prepareLaunch(monoOutput, options.show_pid);
            if (options.foreground) {
                // The tunnels run from globalConfig, its key pairs decoded by the loading of files;
                // neither the text made for a copy nor the pass phrases are kept for the run.
                wipeSerialised(plan);
                forgetPassphrases(globalConfig);
                runDaemon(options.show_pid, reload);
            }
            launchDaemon(plan);
            wipeSerialised(plan);
            forgetPassphrases(globalConfig);
        }
    }
    writeOut("\n");
    exitProcess(kOk);
}

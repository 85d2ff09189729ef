// vextrolan-check: the configuration check, built on the daemon's own library.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "app/check_options.h"
#include "app/source_units.h"
#include "check/config_check.h"
#include "common/paths.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "console/usage.h"

using namespace vextrolan;

namespace {

// These values are the exit statuses that checkHelp() promises, so a change here needs the same
// change in that text.
enum CheckExit { kClean = 0, kProblems = 1, kBadCommandLine = 2 };

// Only an s is added, so word needs a regular plural: 1 gives "1 error", 0 gives "0 errors".
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The check holds decrypted keys like the daemon does: no core file, /proc closed to others.
    ::prctl(PR_SET_DUMPABLE, 0);
    // The same build number as the daemon's banner, from the same stamps.
    registerSourceUnits();
    programArgs.assign(argv, argv + argc);
    monoOutput = true;

    CheckOptions opts;
    // With an empty argv there is no program name to skip, and begin() + 1 would step past the
    // end.
    std::string problem =
        parseCheckOptions(std::vector<std::string>(programArgs.begin() + (argc > 0 ? 1 : 0), programArgs.end()), opts);
    // Tested before help and version, so "--help --bogus" ends with status 2 and prints no help.
    if (!problem.empty()) {
        writeErr("vextrolan-check: " + problem + "\n" + kCheckUsageLine + "\n");
        exitProcess(kBadCommandLine);
    }
    if (opts.help) {
        writeOut(checkHelp());
        exitProcess(kClean);
    }
    if (opts.version) {
        writeOut(versionLine(true) + "\n");
        exitProcess(kClean);
    }

    CheckRequest request;
    request.config = opts.config;
    request.bind = !opts.no_bind;
    request.expiry_days = opts.expiry_days;
    request.prompt = ::isatty(0) == 1;
    // One reading of the clock serves the whole check, so certificates are all measured against
    // the same moment.
    request.now = static_cast<std::int64_t>(std::time(nullptr));

    CheckOutcome outcome = checkConfiguration(request);
    std::string out;
    for (const Diagnostic& d : outcome.diagnostics) out += formatDiagnostic(d);
    const std::size_t errors = outcome.count(Severity::kError);
    const std::size_t warnings = outcome.count(Severity::kWarning);
    // outcome.file stays empty when reading stopped without a file to name; the program name then
    // stands in, as formatDiagnostic() does for a diagnostic without a file.
    out += (outcome.file.empty() ? std::string("vextrolan-check") : outcome.file) + ": " +
           plural(outcome.tunnels, "tunnel") + ", " + plural(errors, "error") + ", " + plural(warnings, "warning") +
           (request.bind ? "" : " (listen addresses not bound)") + "\n";
    writeOut(out);
    exitProcess(errors == 0 ? kClean : kProblems);
}

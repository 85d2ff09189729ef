/*
 * Reads the daemon's command line into the global options, with one table driving both the parser
 * and the printed option list. handleStartupOptions() runs the parser, ends the process for a help
 * request or a malformed line, then settles whether output is coloured and refuses combined modes.
 * It must run before anything reads options or monoOutput.
 */
#include "app/options.h"

#include <cstdlib>
#include <string_view>

#include "common/error_stream.h"
#include "common/process_exit.h"
#include "common/status.h"

namespace vextrolan {

Options options;

namespace {

// The member pointer lets one assignment in parseOptions() serve all on/off options, so a new one
// needs only a field in Options and a row in the table.
struct OptionSpec {
    const char* name;
    const char* help;
    bool Options::*flag;  // null for the one text option
};

// Row order is the order of the printed list. A second row with a null flag would need parser
// changes too, since parseOptions() stores the value of any such option in config.
constexpr OptionSpec kOptionSpecs[] = {
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::daemon},
    {"show-pid", "Show process ID.", &Options::show_pid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::passphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr},
};

const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& o : kOptionSpecs) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

}  // namespace

// Values are written to out as they are met, so a kBadUsage result can leave it partly filled. A
// repeated option keeps its last value.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Arguments from here on are left unread and cause no error. The background copy depends
        // on this: it gets its configuration file's path after "--", where reloadPath() in main.cc
        // looks for it.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends parsing
        }
        std::string_view body = arg.substr(dashes);
        // Refuses forms such as "---mono" and "--=x", which have no usable name.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return {ParseOutcome::kBadUsage, "bad option syntax: " + std::string(arg)};
        }
        std::string_view name = body;
        std::string_view value;
        bool has_value = false;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            has_value = true;
        }
        const OptionSpec* option = findOption(name);
        if (option == nullptr) {
            // "h" is not in the table, so it is missing from the option list. It ends parsing at
            // once, whereas "help" only sets a flag and lets later arguments be checked.
            if (name == "h") return {ParseOutcome::kHelpRequested, {}};
            return {ParseOutcome::kBadUsage, "unknown option: " + std::string(arg)};
        }
        if (option->flag != nullptr) {
            bool on = true;
            if (has_value) {
                // Only these two spellings count; "--mono=1" is refused.
                if (value == "true") {
                    on = true;
                } else if (value == "false") {
                    on = false;
                } else {
                    return {ParseOutcome::kBadUsage, "invalid value \"" + std::string(value) + "\" for option --" +
                                                         std::string(name) + ": expected true or false"};
                }
            }
            out.*(option->flag) = on;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                return {ParseOutcome::kBadUsage, "option needs a value: --" + std::string(name)};
            }
            // Taken even when it starts with a dash: "--config --mono" names a file "--mono" and
            // leaves mono off.
            value = args[++i];
        }
        // "--config=" stores an empty string, the same as leaving the option out.
        out.config = std::string(value);
    }
    return {};
}

std::string optionList() {
    std::string text = "Options:\n";
    for (const OptionSpec& o : kOptionSpecs) {
        text += "  --";
        text += o.name;
        if (o.flag == nullptr) text += " <file>";
        text += "\n        ";
        text += o.help;
        text += '\n';
    }
    return text;
}

void handleStartupOptions(const std::vector<std::string>& args) {
    ParseOutcome outcome = parseOptions(args, options);
    if (outcome.kind == ParseOutcome::kHelpRequested) {
        writeErrNow(Priority::kInfo, optionList());
        exitProcess(kOk);
    }
    if (outcome.kind == ParseOutcome::kBadUsage) {
        writeErrNow(Priority::kError, outcome.problem + "\n" + optionList());
        exitProcess(kFiles);
    }
    // A non-empty NO_COLOR asks every program for plain text, as --mono does; the background copy
    // is given --mono then too.
    const char* no_color = std::getenv("NO_COLOR");
    monoOutput = options.mono || (no_color && *no_color);
    // Each flag adds 0 or 1, so the sum is the number of modes asked for. "--daemon=false --help"
    // gives 1 and passes, while "--showcfg --version" gives 2 and is refused. A sum of 0 is valid:
    // main() then launches the background copy.
    int modes = options.foreground + options.daemon + options.showcfg + options.help + options.version;
    if (modes > 1) {
        abortWith(ExitStatus::kOptions,
                  "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
    }
}

}  // namespace vextrolan

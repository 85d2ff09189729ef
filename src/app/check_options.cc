/*
 * Turns the arguments of the configuration check into a CheckOptions and holds the texts shown for
 * help and for a bad command line. The arguments are walked once, left to right, and the first
 * problem ends the walk with its text as the result. Options met before that point have already
 * been written to the output, so the caller must look at the returned text before using them. A
 * repeated option keeps its last value.
 */
#include "app/check_options.h"

#include <charconv>
#include <string_view>

namespace vextrolan {

namespace {

// Ten years: longer than any certificate a check is meant to catch, and far from overflow.
constexpr std::int64_t kMostDays = 3650;

}  // namespace

const char* const kCheckUsageLine = "Usage: vextrolan-check [--config FILE] [--no-bind] [--expiry-days N]";

// The default of 30 days is written out here but set in CheckOptions, and the exit statuses come
// from CheckExit in check_main.cc, so these must be changed together.
std::string checkHelp() {
    return std::string(kCheckUsageLine) +
           "\n\n"
           "Checks a vextrolan configuration the way the daemon starts it, and starts nothing: the file is\n"
           "found and read as the daemon finds and reads it, every certificate, key and CA file is loaded,\n"
           "every TLS context is built from its custom string, and every listen address is bound and\n"
           "closed again. Every problem is reported, one line each, as FILE:LINE: error: or warning:.\n"
           "Encrypted keys are unlocked with the pass phrases in the file; when one is missing, it is asked\n"
           "for only if standard input is a terminal, and otherwise the key is left unchecked (a warning).\n"
           "\n"
           "  --config FILE     the configuration file; by default the daemon's search: ~/vextrolan.json,\n"
           "                    vextrolan.json beside the executable, /etc/vextrolan/config.json\n"
           "  --no-bind         do not bind the listen addresses (for a check while the daemon runs)\n"
           "  --expiry-days N   warn about certificates that expire within N days (default 30)\n"
           "  --version         the version and build, as the daemon's banner names them\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 when no error was found (warnings allowed), 1 when one was, 2 for a bad\n"
           "command line.\n";
}

std::string parseCheckOptions(const std::vector<std::string>& args, CheckOptions& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // The length test also turns away an empty argument and a lone "-", and keeps the read of
        // arg[1] below in range.
        if (arg.size() < 2 || arg[0] != '-') return "unexpected argument: " + std::string(arg);
        std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
        std::string_view name = body;
        std::string_view value;
        bool has_value = false;
        // The split is at the first "=", so "--config=a=b" names the file "a=b". has_value tells
        // "--config=" with an empty value from "--config", whose value is the next argument.
        if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            has_value = true;
        }
        if (name == "help" || name == "h") {
            if (has_value) return "option --help takes no value";
            out.help = true;
        } else if (name == "version") {
            if (has_value) return "option --version takes no value";
            out.version = true;
        } else if (name == "no-bind") {
            if (has_value) return "option --no-bind takes no value";
            out.no_bind = true;
        } else if (name == "config" || name == "expiry-days") {
            if (!has_value) {
                if (i + 1 == args.size()) return "option --" + std::string(name) + " needs a value";
                // The next argument is taken whatever it looks like: "--config --no-bind" names a
                // file "--no-bind". The increment keeps the loop from reading it again as an
                // option.
                value = args[++i];
            }
            if (name == "config") {
                // An empty name is what CheckOptions holds when no file was given, so accepting it
                // would silently start the default search.
                if (value.empty()) return "option --config needs a file name";
                out.config = std::string(value);
                continue;
            }
            std::int64_t days = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
            // from_chars stops at the first character that is not part of the number, so "30d"
            // parses as 30 and is refused only because end falls short of the text's end. A number
            // too large for 64 bits is caught by ec, and 3651 by the upper limit.
            if (ec != std::errc() || end != value.data() + value.size() || days < 0 || days > kMostDays) {
                return "invalid value \"" + std::string(value) + "\" for option --expiry-days: expected 0 to " +
                       std::to_string(kMostDays);
            }
            out.expiry_days = days;
        } else {
            return "unknown option: " + std::string(arg);
        }
    }
    return {};
}

}  // namespace vextrolan

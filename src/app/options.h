// The nine command-line options and their parser.
#pragma once

#include <string>
#include <vector>

namespace vextrolan {

struct Options {
    bool foreground = false;
    bool daemon = false;
    bool show_pid = false;
    bool showcfg = false;
    bool passphrase = false;
    bool help = false;
    bool version = false;
    bool mono = false;
    std::string config;
};

// Written once at start-up, only read afterwards.
extern Options options;

struct ParseOutcome {
    enum Kind { kParsed, kHelpRequested, kBadUsage } kind = kParsed;
    std::string problem;  // the line naming the problem, for kBadUsage
};

// Parses the arguments after the program name: one or two dashes, "--config=X" or "--config X",
// on/off options bare or with "=true"/"=false", stopping at the first non-option or after "--".
// Names are matched whole; there are no abbreviations.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out);

// The generated list of options with their help texts, in registration order.
std::string optionList();

// Parses the process arguments into `options` and applies the mutual-exclusion rule of the five
// mode options; ends the process on a malformed command line.
void handleStartupOptions(const std::vector<std::string>& args);

}  // namespace vextrolan

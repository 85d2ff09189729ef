// Checking a configuration the way the daemon would start it, without starting anything: the file
// read and every certificate, key and CA file loaded by the daemon's own code, every TLS context
// built, every listen address bound for a moment, and every problem collected instead of the first
// ending the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/source_lines.h"
#include "common/status.h"

namespace vextrolan {

enum class Severity { kError, kWarning };

struct Diagnostic {
    Severity severity;
    SourcePlace where;
    std::string text;
};

struct CheckRequest {
    std::string config;             // the --config value; empty: the daemon's search
    bool bind = true;               // open and close every listen address
    std::int64_t expiry_days = 30;  // warn about certificates that end within this many days
    bool prompt = false;            // ask for missing pass phrases (standard input is a terminal)
    std::int64_t now = 0;           // seconds since the epoch, for the certificate dates
};

struct CheckOutcome {
    std::string file;  // the configuration read; empty when none was
    std::size_t tunnels = 0;
    std::vector<Diagnostic> diagnostics;

    std::size_t count(Severity severity) const;
};

// Works on the process-wide configuration, as the daemon's start does; call it once per process.
CheckOutcome checkConfiguration(const CheckRequest& request);

struct LoadProblem;

// The line a problem of loading tunnel's files is about: its file's name on its side, or the side.
SourcePlace loadProblemPlace(const SourceLines& lines, std::size_t tunnel, const LoadProblem& problem);

// The message and its error on one line ("Text: error", the message's final full stop dropped).
std::string oneLine(const std::string& text, const std::optional<std::string>& error);
std::string oneLine(const Message& m);

// "FILE:LINE: error: text", without ":LINE" where none is known and with "vextrolan-check" where no
// file is; a line of its own, "\n" included.
std::string formatDiagnostic(const Diagnostic& d);

}  // namespace vextrolan

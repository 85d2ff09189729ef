// The scrape's body: every family in the Prometheus text format 0.0.4, with HELP and TYPE lines,
// families declared even before their first event. The program's own families start with
// vextrolan_; the process's have the names every exporter gives them (process_open_fds, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.h"

namespace vextrolan {

inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// When a served (listen) or client (connect) certificate of a tunnel stops being valid.
struct CertificateExpiry {
    std::string tunnel;   // the tunnel's label value
    std::string side;     // "listen" or "connect"
    std::string subject;  // common name, else first DNS name
    std::int64_t not_after = 0;
};

// What the process-wide families show.
struct ProcessFacts {
    std::string version;
    std::string build;
    std::string commit;     // the git commit built from; empty: not known (no label)
    double start_time = 0;  // seconds since the epoch
    std::int64_t open_fds = 0;
    std::int64_t max_fds = 0;
    std::int64_t resident_bytes = 0;
    std::int64_t virtual_bytes = 0;
    double cpu_seconds = 0;               // user and system time of every thread
    std::uint64_t log_lines_dropped = 0;  // lines standard error's reader fell too far behind for
};

// The configuration reloads so far.
struct ReloadFacts {
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    bool last_successful = true;   // the start counts as a successful load
    double last_success_time = 0;  // seconds since the epoch; the start until a reload succeeds
};

// Open descriptors, their soft limit, the memory and the CPU time, read from /proc, getrlimit and
// getrusage, and the dropped log lines; the other fields are left as given.
ProcessFacts withCurrentUsage(ProcessFacts facts);

// The label value of a tunnel: its display name without the angle brackets.
std::string tunnelLabel(std::string_view display_name);
// A label value with backslash, double quote and line feed escaped, as the format requires.
std::string escapeLabelValue(std::string_view value);

std::string renderMetrics(const CounterTable& table, const std::vector<CertificateExpiry>& certificates,
                          const ProcessFacts& process, const ReloadFacts& reloads = {});

}  // namespace vextrolan

#include "metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <tuple>
#include <utility>

#include "common/error_stream.h"

namespace vextrolan {

namespace {

constexpr std::string_view kPrefix = "vextrolan_";
// renderMetrics indexes these three arrays with the same number as the counters, so their order
// must match the counters' indices. An entry left out would be a null pointer, which label cannot
// take.
constexpr const char* kDirectionNames[kDirections] = {"to_backend", "to_client"};
constexpr const char* kDialReasons[kDialFailureKinds] = {"refused", "timeout", "lookup", "tls", "other"};
constexpr const char* kHandshakeReasons[kHandshakeFailureKinds] = {"timeout", "verify", "pin", "protocol", "other"};

std::string number(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string number(std::uint64_t v) { return std::to_string(v); }
std::string number(std::int64_t v) { return std::to_string(v); }

class Writer {
public:
    // The names from here on start with this.
    void prefix(std::string_view p) { prefix_ = p; }
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += prefix_;
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += prefix_;
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels is the text between the braces, already escaped; empty for none.
    void sample(std::string_view name, const std::string& labels, const std::string& value) {
        out_ += prefix_;
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string_view prefix_ = kPrefix;
    std::string out_;
};

// Only the value is escaped; the name must already be a valid label name.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

// The stored buckets each count their own range, while the format wants running sums: buckets 2,
// 0, 3 are written as 2, 2, 5.
void histogram(Writer& w, std::string_view name, const std::string& tunnel, const TunnelTotals::Latency& l) {
    const std::string base(name);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < l.buckets.size(); ++i) {
        cumulative += l.buckets[i];
        // A bucket past the last bound has no upper limit and gets the +Inf label.
        const std::string le = i < kLatencyBounds.size() ? number(kLatencyBounds[i]) : "+Inf";
        w.sample(base + "_bucket", tunnel + "," + label("le", le), number(cumulative));
    }
    // Converted to double before dividing, so fractions survive: 1500000000 ns gives 1.5.
    w.sample(base + "_sum", tunnel, number(static_cast<double>(l.nanoseconds) / 1e9));
    // Reuses the running sum, so the count always equals the last bucket written.
    w.sample(base + "_count", tunnel, number(cumulative));
}

// Returns -1 if the directory cannot be opened.
std::int64_t countOpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    std::int64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// The virtual and the resident size; -1 each when /proc cannot tell.
std::pair<std::int64_t, std::int64_t> memoryBytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return {-1, -1};
    long long size = 0, resident = 0;
    int got = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    if (got != 2) return {-1, -1};
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    return {static_cast<std::int64_t>(size) * page, static_cast<std::int64_t>(resident) * page};
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

ProcessFacts withCurrentUsage(ProcessFacts facts) {
    facts.open_fds = countOpenDescriptors();
    rlimit limit{};
    facts.max_fds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<std::int64_t>(limit.rlim_cur)
                        : -1;
    std::tie(facts.virtual_bytes, facts.resident_bytes) = memoryBytes();
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) facts.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    facts.log_lines_dropped = droppedErrLines();
    return facts;
}

std::string tunnelLabel(std::string_view display_name) {
    // The size check keeps a lone "<" from being cut; "<web>" becomes "web", and a name with only
    // one of the brackets stays whole.
    if (display_name.size() >= 2 && display_name.front() == '<' && display_name.back() == '>') {
        display_name = display_name.substr(1, display_name.size() - 2);
    }
    return std::string(display_name);
}

std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so the backslashes it adds are not escaped again.
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string renderMetrics(const CounterTable& table, const std::vector<CertificateExpiry>& certificates,
                          const ProcessFacts& process, const ReloadFacts& reloads) {
    std::vector<TunnelTotals> totals;
    std::vector<TunnelState> states;
    std::vector<std::string> tunnels;
    for (std::size_t i = 0; i < table.tunnels(); ++i) {
        totals.push_back(table.totals(i));
        states.push_back(table.state(i));
        tunnels.push_back(label("tunnel", tunnelLabel(table.name(i))));
    }
    Writer w;
    auto perTunnel = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
        w.family(name, type, help);
        for (std::size_t i = 0; i < tunnels.size(); ++i) w.sample(name, tunnels[i], number(value(totals[i])));
    };

    w.family("tunnel_up", "gauge",
             "1 while the tunnel's listener is open; 0 before, after a failed start, or once a reload removed it.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) w.sample("tunnel_up", tunnels[i], states[i].up ? "1" : "0");
    perTunnel("connections_accepted_total", "counter", "Connections accepted by the tunnel, whatever became of them.",
              [](const TunnelTotals& t) { return t.accepted; });
    // Read racily, a close may be seen before its open; the gauge never shows less than none.
    perTunnel("connections_active", "gauge", "Connections of the tunnel being handled now.",
              [](const TunnelTotals& t) { return t.opened > t.closed ? t.opened - t.closed : std::uint64_t{0}; });
    perTunnel("accept_errors_total", "counter", "Failed accepts on the tunnel's listener.",
              [](const TunnelTotals& t) { return t.accept_errors; });

    w.family("relayed_bytes_total", "counter", "Payload bytes relayed, as the client or the backend sent them.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        for (std::size_t d = 0; d < kDirections; ++d) {
            w.sample("relayed_bytes_total", tunnels[i] + "," + label("direction", kDirectionNames[d]),
                     number(totals[i].relayed[d]));
        }
    }
    w.family("dial_failures_total", "counter", "Failed dials of the tunnel's backend, by reason.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        for (std::size_t r = 0; r < kDialFailureKinds; ++r) {
            w.sample("dial_failures_total", tunnels[i] + "," + label("reason", kDialReasons[r]),
                     number(totals[i].dial_failures[r]));
        }
    }
    w.family("client_handshake_failures_total", "counter", "Failed TLS handshakes of clients, by reason.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        for (std::size_t r = 0; r < kHandshakeFailureKinds; ++r) {
            w.sample("client_handshake_failures_total", tunnels[i] + "," + label("reason", kHandshakeReasons[r]),
                     number(totals[i].handshake_failures[r]));
        }
    }
    w.family("client_handshake_seconds", "histogram", "Duration of the successful TLS handshakes of clients.");
    for (std::size_t i = 0; i < tunnels.size(); ++i)
        histogram(w, "client_handshake_seconds", tunnels[i], totals[i].handshake);
    w.family("backend_dial_seconds", "histogram", "Duration of the successful dials of the backend, TLS included.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) histogram(w, "backend_dial_seconds", tunnels[i], totals[i].dial);

    w.family("certificate_expiry_timestamp_seconds", "gauge",
             "When a served (listen) or client (connect) certificate stops being valid, in seconds since the epoch.");
    for (const CertificateExpiry& c : certificates) {
        w.sample("certificate_expiry_timestamp_seconds",
                 label("tunnel", c.tunnel) + "," + label("side", c.side) + "," + label("subject", c.subject),
                 number(c.not_after));
    }

    w.family("backend_certificate_expiry_timestamp_seconds", "gauge",
             "When the certificate a TLS backend presented at the tunnel's last successful dial stops being valid, "
             "in seconds since the epoch.");
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        if (states[i].backend_not_after == 0) continue;
        w.sample("backend_certificate_expiry_timestamp_seconds",
                 tunnels[i] + "," + label("subject", states[i].backend_subject), number(states[i].backend_not_after));
    }

    w.family("config_reloads_total", "counter", "Configuration reloads (SIGHUP), by outcome.");
    w.sample("config_reloads_total", label("result", "success"), number(reloads.successes));
    w.sample("config_reloads_total", label("result", "failure"), number(reloads.failures));
    w.family("config_last_reload_successful", "gauge",
             "Whether the last configuration load (the start, or the last reload) succeeded.");
    w.sample("config_last_reload_successful", "", reloads.last_successful ? "1" : "0");
    w.family("config_last_reload_success_timestamp_seconds", "gauge",
             "When the running configuration was loaded, in seconds since the epoch.");
    w.sample("config_last_reload_success_timestamp_seconds", "", number(reloads.last_success_time));

    std::string build = label("version", process.version) + "," + label("build", process.build);
    if (!process.commit.empty()) build += "," + label("commit", process.commit);
    w.family("build_info", "gauge", "The program's version, build number and git commit; always 1.");
    w.sample("build_info", build, "1");

    w.family("log_lines_dropped_total", "counter",
             "Warnings and connection-log lines dropped because standard error's reader fell behind.");
    w.sample("log_lines_dropped_total", "", number(process.log_lines_dropped));

    w.prefix("process_");
    w.family("cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    w.sample("cpu_seconds_total", "", number(process.cpu_seconds));
    w.family("open_fds", "gauge", "Number of open file descriptors.");
    w.sample("open_fds", "", number(process.open_fds));
    w.family("max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("max_fds", "", number(process.max_fds));
    w.family("virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.sample("virtual_memory_bytes", "", number(process.virtual_bytes));
    w.family("resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("resident_memory_bytes", "", number(process.resident_bytes));
    w.family("start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.sample("start_time_seconds", "", number(process.start_time));
    return w.take();
}

}  // namespace vextrolan

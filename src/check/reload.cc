/*
 * Rebuilds the configuration in a private copy and hands the daemon a plan only when no problem
 * was found. One Reload object does one run: read() fills config_ and lines_, load() brings in the
 * files of each tunnel, and prepare() asks the daemon for the plan, each adding what it finds to
 * problems_. An entry there ends the run in warnings; otherwise the plan goes to applyReload(). On
 * both paths the service manager is told first that a reload began and last that the process is
 * ready.
 */
#include "check/reload.h"

#include <time.h>

#include "check/config_check.h"
#include "check/source_lines.h"
#include "common/paths.h"
#include "common/printf_format.h"
#include "common/status.h"
#include "config/load_files.h"
#include "config/model.h"
#include "config/near_miss.h"
#include "services/metrics_start.h"
#include "services/service_notify.h"
#include "tunnel/connection_log.h"

namespace vextrolan {

namespace {

struct Problem {
    SourcePlace where;
    std::string text;
};

std::string located(const Problem& p) {
    std::string out = p.where.file;
    if (p.where.line > 0) out += ":" + std::to_string(p.where.line);
    return out + ": " + p.text;
}

std::string monotonicMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so that it is done in 64 bits; 5 s and 250000999 ns
    // give 5250000.
    return std::to_string(static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// Builds the place in the form SourceLines::keyAt() parses: tunnel 1 and "listen" give
// "tunnels[1].listen". Without a tunnel the empty place makes keyAt() search all lines.
std::string recordPlace(std::optional<std::size_t> tunnel, const std::string& side) {
    if (!tunnel) return "";
    return formatText("tunnels[%d].%s", {static_cast<std::int64_t>(*tunnel), side});
}

// Everything a reload needs before it changes anything; problems leave it undone.
class Reload {
public:
    // path is kept by reference, so the caller's string must outlive this object.
    Reload(Daemon& daemon, const std::string& path) : daemon_(daemon), path_(path) {}

    // Whatever the outcome, no pass phrase of the file outlives the reload.
    ~Reload() { forgetPassphrases(config_); }

    void run() {
        notifyOrWarn("RELOADING=1\nMONOTONIC_USEC=" + monotonicMicros());
        // Each stage needs the one before it to be free of problems, so the problems reported come
        // from a single stage. prepare() returns nothing; its problems show in the test below.
        if (read() && load()) prepare();
        if (!problems_.empty()) {
            for (const Problem& p : problems_) warn("%s", {located(p)});
            warn("Failed to reload configuration: %s.", {located(problems_.front())});
            metricsReloaded(false, {});
            if (daemon_.connectionLog())
                ConnectionLog::writeReload(ConnectionLog::reloadLine(located(problems_.front()), 0, 0, 0, 0));
            notifyReady("Failed to reload configuration; the running configuration is unchanged.");
            return;
        }
        for (const Message& m : prepared_.notices) warn(m);
        daemon_.applyReload(prepared_);
        metricsReloaded(true, *config_.Tunnels);
        if (daemon_.connectionLog()) {
            ConnectionLog::writeReload(ConnectionLog::reloadLine("", prepared_.added.size(), prepared_.removed.size(),
                                                                 prepared_.changed.size(), prepared_.kept));
        }
        const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
        report(Level::kSuccess, "Configuration reloaded: %d tunnels added, %d removed, %d changed, %d kept.",
               FormatArgs{count(prepared_.added.size()), count(prepared_.removed.size()),
                          count(prepared_.changed.size()), count(prepared_.kept)});
        notifyReady("Configuration reloaded.");
    }

private:
    void add(SourcePlace where, std::string text) {
        if (where.file.empty()) where.file = path_;
        problems_.push_back({std::move(where), std::move(text)});
    }

    SourcePlace placeOf(const EntryAt& at) const { return lines_.keyAt(at.place, at.key); }

    bool read() {
        std::optional<ReadFailure> failed = readRecordFile(
            path_, config_,
            [this](const std::string& place, std::string_view key, std::span<const std::string_view> known) {
                unknown_.push_back(
                    UnknownKey{place, std::string(key), std::vector<std::string>(known.begin(), known.end())});
            });
        if (failed) {
            SourcePlace where = failed->error.where.file.empty() ? SourcePlace{path_, 0} : failed->error.where;
            add(where, oneLine(formatText("Failed to read configuration file: %s.", {path_}), failed->error.text));
            return false;
        }
        // load() and run() dereference Tunnels, so a file that names none gets an empty list here.
        if (!config_.Tunnels) config_.Tunnels.emplace();
        lines_ = SourceLines::read(path_, config_.Tunnels->size());
        // As at start: in strict mode what the program does not know refuses the file.
        if (config_.Strict.valueOr(false)) {
            for (const UnknownEntry& e : unknownEntries(unknown_, config_, path_))
                add(placeOf(e.at), oneLine(e.message));
        } else {
            for (const Message& m : nearMissWarnings(unknown_, config_, path_)) warn(m);
        }
        // What would leave a side unprotected refuses the reload as it refuses the start.
        for (const Refusal& r : startRefusals(unknown_, config_, path_)) add(placeOf(r.at), oneLine(r.message));
        return problems_.empty();
    }

    bool load() {
        std::vector<LoadProblem> loaded;
        // loading keeps a pointer to loaded, which is therefore emptied for each tunnel rather
        // than replaced. A tunnel with problems doesn't stop the loop, so one run reports those of
        // all tunnels.
        ReloadLoading loading{dirName(path_), &loaded,
                              [this](const CertKeyPair& pair) { return daemon_.decodedPair(pair); }};
        for (std::size_t i = 0; i < config_.Tunnels->size(); ++i) {
            loaded.clear();
            reloadTunnelFiles((*config_.Tunnels)[i], static_cast<std::int64_t>(i), loading);
            for (const LoadProblem& p : loaded) {
                add(loadProblemPlace(lines_, i, p), oneLine(p.message));
            }
            if (std::optional<Message> m = ticketKeyFileWarning((*config_.Tunnels)[i].Listen)) warn(*m);
        }
        // The keys are decoded (or the reload fails): the pass phrases are done with.
        forgetPassphrases(config_);
        return problems_.empty();
    }

    void prepare() {
        prepared_ = daemon_.prepareReload(config_);
        for (const ReloadProblem& p : prepared_.problems) {
            // Falls back in steps: the key's line, then the side's line, then the file alone. The
            // second step serves a problem that names a tunnel but no key, or whose key was not
            // found.
            SourcePlace where{path_, 0};
            if (!p.key.empty()) where = lines_.keyAt(recordPlace(p.tunnel, p.side), p.key);
            if (where.line == 0 && p.tunnel) where = lines_.side(*p.tunnel, p.side);
            add(where, oneLine(p.message));
        }
    }

    Daemon& daemon_;
    const std::string& path_;
    Config config_;
    std::vector<UnknownKey> unknown_;
    SourceLines lines_;
    PreparedReload prepared_;
    std::vector<Problem> problems_;
};

}  // namespace

void reloadConfiguration(Daemon& daemon, const std::string& path) { Reload(daemon, path).run(); }

}  // namespace vextrolan

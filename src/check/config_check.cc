#include "check/config_check.h"

#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "common/paths.h"
#include "common/printf_format.h"
#include "common/status.h"
#include "common/text.h"
#include "config/certificate_texts.h"
#include "config/load_files.h"
#include "config/locate.h"
#include "config/model.h"
#include "config/near_miss.h"
#include "services/runtime.h"
#include "tls/backend_profile.h"
#include "tls/context.h"
#include "tunnel/address.h"
#include "tunnel/plan.h"
#include "x509/cert_dates.h"
#include "x509/key_pair.h"

namespace vextrolan {

namespace {

// In seconds, the unit of the time that main puts in the request.
constexpr std::int64_t kDay = 24 * 60 * 60;

// What the library reported while one step ran.
class Collector {
public:
    // The sink keeps a pointer to this object, which is why copying is deleted and the destructor
    // clears the sink. Only one collector can be active at a time.
    Collector() {
        setReportSink([this](const ReportedLine& line) { lines_.push_back(line); });
    }
    ~Collector() { setReportSink({}); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Leaves the collector empty, so no line is handed out twice.
    std::vector<ReportedLine> take() { return std::exchange(lines_, {}); }

private:
    std::vector<ReportedLine> lines_;
};

}  // namespace

// The message and its error on one line.
std::string oneLine(const std::string& text, const std::optional<std::string>& error) {
    // Drops one closing full stop before joining: "Failed to load a." with the error "no such
    // file" becomes "Failed to load a: no such file".
    if (!error) return text;
    std::string out = text;
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out + ": " + *error;
}

std::string oneLine(const Message& m) {
    return oneLine(formatText(m.format, m.args), m.error ? std::optional(m.error->text) : std::nullopt);
}

SourcePlace loadProblemPlace(const SourceLines& lines, std::size_t tunnel, const LoadProblem& problem) {
    if (problem.file.empty()) return lines.side(tunnel, problem.side);
    return lines.stringInSide(tunnel, problem.side, problem.file);
}

namespace {

class Checker {
public:
    explicit Checker(const CheckRequest& request) : request_(request) {}

    CheckOutcome run() {
        if (!readFile()) return std::move(outcome_);
        outcome_.file = configFile;
        std::vector<Tunnel>& tunnels = *globalConfig.Tunnels;
        outcome_.tunnels = tunnels.size();
        lines_ = SourceLines::read(configFile, tunnels.size());
        unknownKeysAndWords();
        processSettings();
        loadAndBuild(tunnels);
        listenAddresses(tunnels);
        return std::move(outcome_);
    }

private:
    void add(Severity severity, SourcePlace where, std::string text) {
        outcome_.diagnostics.push_back(Diagnostic{severity, std::move(where), std::move(text)});
    }

    // The daemon's reading of the file, its search included; a failure ends the check as it ends the
    // daemon's start.
    bool readFile() {
        Collector collector;
        bool read = true;
        try {
            readConfig(request_.config);
        } catch (const ReportedAbort&) {
            read = false;
        }
        for (const ReportedLine& line : collector.take()) {
            // The reader's errors carry the line of the file that holds the fault, an included one too.
            SourcePlace where = line.where;
            // A failed read (the abort with an error text) is of the file it read, named before reading.
            if (line.level == Level::kAbort && line.error) {
                outcome_.file = configFile;
                if (where.file.empty()) where.file = configFile;
            }
            add(line.level == Level::kAbort ? Severity::kError : Severity::kWarning, where,
                oneLine(line.text, line.error));
        }
        if (read && !globalConfig.Tunnels) globalConfig.Tunnels.emplace();
        return read;
    }

    // Every key and policy word the program does not know, near misses with what was meant, in the
    // order the reader met the keys, then the words; those that stop the daemon's start are errors,
    // after the warnings as the start prints them.
    void unknownKeysAndWords() {
        for (const UnknownEntry& e : unknownEntries(unknownKeys, globalConfig, configFile)) {
            if (!e.refusal) add(Severity::kWarning, placeOf(e.at), oneLine(e.message));
        }
        for (const Refusal& r : startRefusals(unknownKeys, globalConfig, configFile)) {
            add(Severity::kError, placeOf(r.at), oneLine(r.message));
        }
    }

    // A key's line; a word's is the line of its key, or where the word stands when the key is not
    // found by its place.
    SourcePlace placeOf(const EntryAt& at) const {
        SourcePlace where = lines_.keyAt(at.place, at.key);
        if (at.word && where.line == 0) where = stringIn(at.place, *at.word);
        return where;
    }

    // A place such as "tunnels[2].connect" leads to the connect side of tunnel 2, and one without
    // ".connect" to the listen side. Any other beginning gives the file without a line.
    SourcePlace stringIn(const std::string& place, const std::string& text) const {
        std::size_t tunnel = 0;
        if (std::sscanf(place.c_str(), "tunnels[%zu]", &tunnel) != 1) return {configFile, 0};
        return lines_.stringInSide(tunnel, place.find(".connect") != std::string::npos ? "connect" : "listen", text);
    }

    // An encrypted key without a pass phrase in the file, when nobody can be asked: its pair is left
    // unchecked rather than failed. The pair as written; null for any other problem.
    const CertKeyPair* unchecked(const Tunnel& configured, const LoadProblem& problem) const {
        if (request_.prompt || !problem.message.error || problem.message.error->kind != ErrorKind::kPassphrase) {
            return nullptr;
        }
        const OptList<CertKeyPair>& certs =
            problem.side == "connect" ? configured.Connect.Certs : configured.Listen.Certs;
        if (!certs) return nullptr;
        for (const CertKeyPair& p : *certs) {
            if (p.Passphrase.empty() && p.CertFile == problem.file) return &p;
        }
        return nullptr;
    }

    void loadAndBuild(std::vector<Tunnel>& tunnels) {
        if (!request_.prompt) {
            setPassphraseSource(
                [](std::string_view) -> Result<std::string> { return Error("standard input is not a terminal"); });
        }
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            Tunnel& t = tunnels[i];
            const Tunnel configured = t;
            // Loaded as the daemon's start loads them, the problems collected with the side and the
            // file each is about.
            std::vector<LoadProblem> problems;
            const ReloadLoading loading{dirName(configPath), &problems, {}};
            bool loaded_cleanly = reloadTunnelFiles(t, static_cast<std::int64_t>(i), loading);
            for (const LoadProblem& problem : problems) {
                if (const CertKeyPair* pair = unchecked(configured, problem)) {
                    add(Severity::kWarning, lines_.stringInSide(i, problem.side, pair->KeyFile),
                        formatText("Key %s of certificate %s is encrypted and the file gives no pass phrase; "
                                   "not checked: no pass phrase.",
                                   {pair->KeyFile, pair->CertFile}));
                    loaded_cleanly = false;
                    continue;
                }
                add(Severity::kError, loadProblemPlace(lines_, i, problem), oneLine(problem.message));
            }
            if (std::optional<Message> m = ticketKeyFileWarning(t.Listen)) {
                add(Severity::kWarning, lines_.stringInSide(i, "listen", *configured.Listen.TicketKeys),
                    formatText(m->format, m->args));
            }
            certificateDates(i, t, configured);
            planned(i, t, loaded_cleanly);
        }
        setPassphraseSource({});
    }

    // Every certificate of every certs entry and CA text the loader read; configured is the tunnel as
    // written, whose names find the lines. Dates that do not hold now are the daemon's start warnings.
    void certificateDates(std::size_t i, const Tunnel& t, const Tunnel& configured) {
        const std::string name = t.Name();
        for (const CertificateText& text : certificateTexts(t)) {
            SourcePlace where = lines_.stringInSide(i, text.side, asWritten(t, configured, text));
            for (const Result<CertificateDates>& dates : caTextDates(*text.pem)) {
                if (!dates) {
                    add(Severity::kError, where, "Certificate in " + *text.file + ": " + dates.error().text);
                    continue;
                }
                if (std::optional<Message> warning = validityWarning(*dates, name, request_.now)) {
                    add(Severity::kWarning, where, formatText(warning->format, warning->args));
                    continue;
                }
                const std::int64_t left = dates->not_after - request_.now;
                if (left < request_.expiry_days * kDay) {
                    const std::int64_t days = left / kDay;
                    add(Severity::kWarning, where,
                        formatText(days == 1 ? "Certificate %s in %s expires on %s, in %d day."
                                             : "Certificate %s in %s expires on %s, in %d days.",
                                   {dates->subject, *text.file, dates->not_after_text, days}));
                }
            }
        }
    }

    // The name of a certificate text as the file writes it: the loader resolved it.
    static std::string asWritten(const Tunnel& t, const Tunnel& configured, const CertificateText& text) {
        const bool listen = std::string_view(text.side) == "listen";
        if (text.entry) {
            const OptList<CertKeyPair>& certs = listen ? t.Listen.Certs : t.Connect.Certs;
            const OptList<CertKeyPair>& written = listen ? configured.Listen.Certs : configured.Connect.Certs;
            if (certs && written && certs->size() == written->size()) return (*written)[*text.entry].CertFile;
            return *text.file;
        }
        const OptList<std::string>& cas = listen ? t.Listen.CACerts : t.Connect.CACerts;
        const OptList<std::string>& written_cas = listen ? configured.Listen.CACerts : configured.Connect.CACerts;
        std::string out = *text.file;
        if (cas && written_cas && cas->size() == written_cas->size()) {
            for (std::size_t k = 0; k < cas->size(); ++k) {
                if ((*cas)[k] == *text.file) out = (*written_cas)[k];
            }
        }
        return out;
    }

    // The settings of the process as the daemon's start checks them.
    void processSettings() {
        for (const InvalidSetting& r : processPlan(globalConfig).refusals()) {
            add(Severity::kError, topKey(r.key.c_str()), oneLine(r.message));
        }
    }

    SourcePlace topKey(const char* key) const {
        SourcePlace where = lines_.keyAt("", key);
        return where.line ? where : SourcePlace{configFile, 0};
    }

    // The tunnel's plan, made as the daemon's start makes it: the value it refuses, then (when its
    // files loaded cleanly; after a failed load the settings only repeat what the loader said) the
    // listener's warnings and failure and what every dial to the backend would meet.
    void planned(std::size_t i, const Tunnel& t, bool loaded_cleanly) {
        TunnelPlan plan = tunnelPlan(t);
        for (const InvalidSetting& invalid : plan.invalid) {
            add(Severity::kError, settingPlace(i, invalid), oneLine(invalid.message));
        }
        if (!loaded_cleanly) return;
        const bool listener_refused = !plan.invalid.empty() && plan.invalid.back().after_warnings;
        if (!listener_refused) {
            for (const Message& m : plan.warnings) add(Severity::kWarning, lines_.side(i, "listen"), oneLine(m));
        }
        if (plan.failed) {
            add(Severity::kError, lines_.side(i, "listen"),
                oneLine(formatText("Failed to start tunnel: %s.", {plan.name}), plan.failed->text));
        }
        if (plan.backend_tls) backendDials(i, plan);
    }

    void backendDials(std::size_t i, const TunnelPlan& plan) {
        const BackendProfile& profile = *plan.backend_tls;
        for (const Message& m : profile.warnings) add(Severity::kWarning, lines_.side(i, "connect"), oneLine(m));
        // A dial that cannot succeed fails every connection, though the tunnel starts.
        Error dial_error = profile.context_error;
        bool dial_fails = !profile.context;
        if (profile.context) {
            Result<SslPtr> ssl = newDialSSL(profile.context);
            if (!ssl) {
                dial_error = ssl.error();
                dial_fails = true;
            }
        }
        if (dial_fails) {
            add(Severity::kError, lines_.side(i, "connect"),
                oneLine(formatText("Every connection of tunnel %s to its backend fails.", {plan.name}),
                        dial_error.text));
        }
    }

    SourcePlace settingPlace(std::size_t i, const InvalidSetting& invalid) const {
        if (!invalid.value.empty()) {
            SourcePlace where = lines_.stringInSide(i, invalid.side, invalid.value);
            if (where.line) return where;
        }
        if (invalid.key.empty()) return lines_.side(i, invalid.side);
        SourcePlace where =
            lines_.keyAt(formatText("tunnels[%d].%s", {static_cast<std::int64_t>(i), invalid.side}), invalid.key);
        return where.line ? where : lines_.side(i, invalid.side);
    }

    // Two tunnels on one address and port, an address the socket would refuse, and (unless told
    // not to) the bind itself, all listeners held open together as the daemon holds them.
    void listenAddresses(const std::vector<Tunnel>& tunnels) {
        std::map<std::pair<std::string, std::uint16_t>, std::size_t> seen;
        std::vector<std::size_t> to_bind;
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            const Tunnel& t = tunnels[i];
            Result<HostPort> hp = hostPortOf(t.Listen.Addr, t.Listen.Port);
            if (!hp) {
                add(Severity::kError, lines_.side(i, "listen"),
                    oneLine(formatText("Failed to start tunnel: %s.", {t.Name()}), hp.error().text));
                continue;
            }
            if (hp->port != 0) {
                auto [at, fresh] = seen.emplace(std::pair(lowerAscii(hp->host), hp->port), i);
                if (!fresh) {
                    add(Severity::kError, lines_.side(i, "listen"),
                        formatText("Tunnel %s listens on the address and port of tunnels[%d], %s.",
                                   {t.Name(), static_cast<std::int64_t>(at->second), tunnels[at->second].Name()}));
                    continue;
                }
            }
            to_bind.push_back(i);
        }
        if (!request_.bind) return;

        std::vector<std::optional<Error>> failures(tunnels.size());
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> Task<> {
                std::vector<Acceptor> open;
                for (std::size_t i : to_bind) {
                    const Tunnel& t = tunnels[i];
                    Result<Acceptor> acceptor =
                        co_await openListener(t.Listen.Addr, t.Listen.Port, joinHostPort(t.Listen.Addr, t.Listen.Port));
                    if (acceptor) {
                        open.push_back(std::move(*acceptor));
                    } else {
                        failures[i] = acceptor.error();
                    }
                }
                for (Acceptor& a : open) {
                    asio::error_code ignored;
                    a.close(ignored);
                }
            },
            asio::detached);
        io.run();
        for (std::size_t i : to_bind) {
            if (failures[i]) {
                add(Severity::kError, lines_.side(i, "listen"),
                    oneLine(formatText("Failed to start tunnel: %s.", {tunnels[i].Name()}), failures[i]->text));
            }
        }
    }

    const CheckRequest& request_;
    CheckOutcome outcome_;
    SourceLines lines_;
};

}  // namespace

std::size_t CheckOutcome::count(Severity severity) const {
    std::size_t n = 0;
    for (const Diagnostic& d : diagnostics) n += d.severity == severity ? 1 : 0;
    return n;
}

CheckOutcome checkConfiguration(const CheckRequest& request) { return Checker(request).run(); }

// Gives "/a.json:12: error: text". The line number is left out when it is 0, and without a file
// the program's name takes its place.
std::string formatDiagnostic(const Diagnostic& d) {
    std::string out = d.where.file.empty() ? std::string("vextrolan-check") : d.where.file;
    if (!d.where.file.empty() && d.where.line > 0) out += ":" + std::to_string(d.where.line);
    out += d.severity == Severity::kError ? ": error: " : ": warning: ";
    out += d.text;
    out += '\n';
    return out;
}

}  // namespace vextrolan

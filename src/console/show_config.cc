/*
 * Prints the configuration file as indented JSON, wrapped to a fixed width and coloured unless
 * monoOutput is set. The file is decoded into a display record that is then altered in place:
 * absent certificate lists become present, and pass phrases are masked or, for root, left
 * readable. Serialising and layout come last, so whatever must stay hidden has to be gone from the
 * record by then.
 */
#include "console/show_config.h"

#include <unistd.h>

#include <optional>

#include "common/ansi.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "config/display_model.h"
#include "config/locate.h"
#include "console/json_layout.h"

namespace vextrolan {

namespace {

constexpr int kDisplayWidth = 120;

// An absent list becomes a present, empty one; a list that exists keeps its entries.
template <typename T>
void presentList(OptList<T>& list) {
    if (!list) list.emplace();
}

// Calls f on every certificate entry of both sides of every tunnel.
template <typename F>
void forEachCert(DisplayConfig& display, F f) {
    if (!display.Tunnels) return;
    for (DisplayTunnel& t : *display.Tunnels) {
        for (OptList<DisplayCertKeyPair>* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
            if (!*certs) continue;
            for (DisplayCertKeyPair& c : **certs) f(c);
        }
    }
}

// Each step of reading the file has its own message, unlike the loader's one.
const char* failureMessage(ReadStep step) {
    switch (step) {
        case ReadStep::kRead: return "Failed to read configuration file: %s.";
        case ReadStep::kPreprocess: return "Failed to preprocess configuration file: %s.";
        case ReadStep::kDecode: return "Failed to parse configuration file: %s.";
    }
    return "Failed to read configuration file: %s.";
}

}  // namespace

void showConfig(bool show_passphrases) {
    // The file is read afresh so the display shows what it says, not what loading made of it.
    DisplayConfig display;
    if (std::optional<ReadFailure> failed = readRecordFile(configPath, display)) {
        abortWithError(failed->error, kConfig, failureMessage(failed->step), {configPath});
    }

    if (display.Tunnels) {
        for (DisplayTunnel& t : *display.Tunnels) {
            presentList(t.Listen.Certs);
            presentList(t.Listen.CACerts);
            presentList(t.Connect.Certs);
            presentList(t.Connect.CACerts);
        }
    }

    if (show_passphrases) {
        // Root is required only when there is something to reveal: if all pass phrases are empty,
        // the display goes ahead for other users too. The check uses the real user id and comes
        // before the first output.
        bool any = false;
        forEachCert(display, [&](DisplayCertKeyPair& c) { any = any || !c.Passphrase.empty(); });
        if (any && ::getuid() != 0) abortWith(kConfig, "Displaying pass phrases requires running as root.");
    } else {
        // The length is kept, so "secret" turns into six stars and an empty pass phrase stays
        // empty.
        forEachCert(display, [](DisplayCertKeyPair& c) { c.Passphrase.assign(c.Passphrase.size(), '*'); });
    }

    if (monoOutput) {
        writeOut("Configuration file: " + configPath + "\n");
    } else {
        writeOut(painted("1;1", "Configuration file: ") + painted("38;5;19", configPath) + "\n");
    }
    std::string laid_out = encodeJson(display, "    ");
    writeOut(monoOutput ? PlainJSON(laid_out, kDisplayWidth) : ColorJSON(laid_out, "", kDisplayWidth));
}

}  // namespace vextrolan

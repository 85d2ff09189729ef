#include "console/show_config.h"

#include <unistd.h>

#include "common/ansi.h"
#include "common/files.h"
#include "common/process_exit.h"
#include "common/status.h"
#include "config/locate.h"
#include "config/model.h"
#include "config/preprocess.h"
#include "console/json_layout.h"

namespace vextrolan {

namespace {

constexpr int kDisplayWidth = 120;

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

}  // namespace

void showConfig(bool show_passphrases) {
    // The file is read afresh so the display shows what it says, not what loading made of it.
    Result<std::string> text = readWholeFile(configPath);
    if (!text) abortWithError(text.error(), kConfig, "Failed to read configuration file: %s.", {configPath});
    Result<std::string> json = PreprocessJson(*text, configPath);
    if (!json) abortWithError(json.error(), kConfig, "Failed to preprocess configuration file: %s.", {configPath});
    DisplayConfig display;
    if (Status err = decodeJson(*json, display)) {
        abortWithError(*err, kConfig, "Failed to parse configuration file: %s.", {configPath});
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
        bool any = false;
        forEachCert(display, [&](DisplayCertKeyPair& c) { any = any || !c.Passphrase.empty(); });
        if (any && ::getuid() != 0) abortWith(kConfig, "Displaying pass phrases requires running as root.");
    } else {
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

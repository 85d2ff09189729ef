#include "config/load_files.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"
#include "common/printf_format.h"
#include "common/secret_text.h"
#include "common/status.h"
#include "common/text.h"
#include "config/locate.h"
#include "config/model.h"
#include "config/passphrase_prompt.h"
#include "config/ticket_keys.h"
#include "x509/ca_pool.h"
#include "x509/key_pair.h"

namespace vextrolan {

namespace {

// The warnings that differ between the listener's certificates and the backend's.
struct SideTexts {
    // The "required" formats take the tunnel's index, its name and the pair's position; the other
    // three take one file name.
    const char* cert_required;
    const char* cert_unreadable;
    const char* key_required;
    const char* key_unreadable;
    const char* pair_failed;
};

// Filled by position: the members share one type, so two swapped texts would compile and give the
// wrong warning.
constexpr SideTexts kServerTexts{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideTexts kClientTexts{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

constexpr int kPromptsPerKey = 3;

PassphraseSource passphraseSource;

Result<std::string> askPassphrase(std::string_view prompt) {
    if (passphraseSource) return passphraseSource(prompt);
    return GetPassword(prompt, 2);
}

class Loader {
public:
    explicit Loader(std::string base_dir, const ReloadLoading* reload = nullptr)
        : base_dir_(std::move(base_dir)), reload_(reload) {}

    void loadTunnel(Tunnel& t, std::int64_t index) {
        const std::string name = t.Name();
        t.Listen.ClientAuth = normalise(t.Listen.ClientAuth);
        t.Listen.ClientVerify = normalise(t.Listen.ClientVerify);
        t.Connect.ServerVerify = normalise(t.Connect.ServerVerify);

        const std::string& auth = t.Listen.ClientAuth;
        bool has_certs = t.Listen.Certs && !t.Listen.Certs->empty();
        bool has_cas = t.Listen.CACerts && !t.Listen.CACerts->empty();
        if (has_certs && !has_cas && (auth == "any" || auth == "optional" || auth == "required")) {
            fail("The CA certificate is required to validate client certificates: %d:%s.", {index, name});
        }

        side_ = "listen";
        file_.clear();
        loadCerts(t.Listen.Certs, kServerTexts, index, name);
        loadCAs(t.Listen.CACerts, t.Listen.CADatas);
        loadTicketKeys(t.Listen);
        if (t.Connect.ConnectTLS) {
            side_ = "connect";
            loadCerts(t.Connect.Certs, kClientTexts, index, name);
            loadCAs(t.Connect.CACerts, t.Connect.CADatas);
        }
    }

    bool failed() const { return failed_; }

private:
    static std::string normalise(std::string_view word) { return std::string(trimUnicodeSpace(lowerUnicode(word))); }

    // Trimmed; an absolute name as it is, a relative one against the configuration file's directory.
    std::string resolve(std::string_view configured) const {
        std::string name(trimUnicodeSpace(configured));
        if (name.empty() || name.front() == '/') return name;
        // With base_dir_ "/etc/vextrolan", "certs/a.pem" becomes "/etc/vextrolan/certs/a.pem".
        return cleanPath(base_dir_ + "/" + name);
    }

    void fail(std::string_view format, FormatArgs args) {
        if (reload_) {
            reload_->problems->push_back(
                {side_, file_, Message{std::string(format), std::vector<FormatArg>(args), std::nullopt}});
        } else {
            warn(format, args);
        }
        failed_ = true;
    }

    void failWith(const Error& err, std::string_view format, FormatArgs args) {
        if (reload_) {
            reload_->problems->push_back(
                {side_, file_, Message{std::string(format), std::vector<FormatArg>(args), err}});
        } else {
            warnError(err, format, args);
        }
        failed_ = true;
    }

    // Resolves one certificate or key name and reads its file into text; an empty name keeps both the
    // name and the text the configuration holds.
    void loadFile(std::string& file, std::string& text, const char* required, const char* unreadable,
                  std::int64_t index, const std::string& name, std::int64_t entry) {
        file_ = file;
        std::string resolved = resolve(file);
        if (resolved.empty()) {
            fail(required, {index, name, entry});
            return;
        }
        Result<std::string> read = readWholeFile(resolved);
        if (!read) failWith(read.error(), unreadable, {resolved});
        file = resolved;
        text = read ? std::move(*read) : std::string();
    }

    void loadCerts(OptList<CertKeyPair>& certs, const SideTexts& texts, std::int64_t index, const std::string& name) {
        if (!certs) return;
        for (size_t j = 0; j < certs->size(); ++j) {
            CertKeyPair& pair = (*certs)[j];
            const std::string configured_cert = pair.CertFile;
            const std::string configured_key = pair.KeyFile;
            auto entry = static_cast<std::int64_t>(j);
            loadFile(pair.CertFile, pair.CertPem, texts.cert_required, texts.cert_unreadable, index, name, entry);
            loadFile(pair.KeyFile, pair.KeyPem, texts.key_required, texts.key_unreadable, index, name, entry);
            file_ = configured_cert;
            if (Status err = decode(pair, configured_key)) failWith(*err, texts.pair_failed, {configured_cert});
        }
    }

    // In a reload, a pair whose files are unchanged is the one already decoded, with whatever pass
    // phrase unlocked it; nobody is asked for a pass phrase then, as the terminal may be long gone.
    Status decode(CertKeyPair& pair, const std::string& configured_key) const {
        if (!reload_ || !reload_->decoded) return decodeWithPrompts(pair, configured_key);
        if (std::shared_ptr<const KeyPair> known = reload_->decoded(pair)) {
            pair.Decoded = std::move(known);
            return std::nullopt;
        }
        Result<KeyPair> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
        if (!decoded && decoded.error().kind == ErrorKind::kPassphrase && pair.Passphrase.empty()) {
            return Error("key file " + configured_key + " needs a pass phrase typed at the terminal; " +
                         "a restart is needed to enter it");
        }
        if (!decoded) return decoded.error();
        pair.Decoded = std::make_shared<const KeyPair>(std::move(*decoded));
        return std::nullopt;
    }

    // Decodes the pair, asking for the pass phrase up to three times while the decoder says it is
    // wrong. Every pass phrase typed replaces the configured one, so the background copy's decoder
    // uses it too; the decoded pair is kept for the tunnels of this process.
    static Status decodeWithPrompts(CertKeyPair& pair, const std::string& configured_key) {
        pair.Decoded.reset();
        for (int prompts = 0;; ++prompts) {
            Result<KeyPair> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
            if (decoded) {
                pair.Decoded = std::make_shared<const KeyPair>(std::move(*decoded));
                return std::nullopt;
            }
            if (decoded.error().kind != ErrorKind::kPassphrase || prompts == kPromptsPerKey) return decoded.error();
            Result<std::string> typed = askPassphrase(formatText("Enter %s pass phrase: ", {configured_key}));
            if (typed) {
                // The rejected pass phrase is of no further use.
                wipeString(pair.Passphrase);
                pair.Passphrase = std::move(*typed);
            }
        }
    }

    void loadCAs(OptList<std::string>& names, OptList<CertItem>& datas) {
        datas.emplace();
        if (!names) return;
        // A pool of its own for this side, used only to prove that each text holds a certificate.
        X509StorePtr pool = newCAStore();
        for (std::string& entry : *names) {
            file_ = entry;
            entry = resolve(entry);
            Result<std::string> read = readWholeFile(entry);
            if (!read) {
                failWith(read.error(), "Failed to read CA certificate file: %s.", {entry});
                continue;
            }
            if (pool && addCACertificates(pool.get(), *read) > 0) {
                datas->push_back(CertItem{entry, std::move(*read)});
            } else {
                fail("Falied to load CA certificate file: %s.", {entry});
            }
        }
    }

    // The keys are checked here, so that a bad file fails the start or the reload; the record then
    // carries them in a form the hand-over file keeps as it is. Without the key nothing is carried.
    void loadTicketKeys(TCPListen& listen) {
        if (listen.TicketKeyData) wipeString(*listen.TicketKeyData.value);
        listen.TicketKeyData.value.reset();
        if (!listen.TicketKeys) return;
        std::string& file = *listen.TicketKeys.value;
        file_ = file;
        std::string resolved = resolve(file);
        if (resolved.empty()) {
            failWith(Error("the name is empty"), "Failed to read ticket key file: %s.", {file});
            return;
        }
        Result<std::string> read = readWholeFile(resolved);
        if (!read) {
            failWith(read.error(), "Failed to read ticket key file: %s.", {resolved});
            return;
        }
        Result<std::string> records = decodeTicketKeys(*read);
        wipeString(*read);
        if (!records) {
            failWith(records.error(), "Failed to load ticket key file: %s.", {resolved});
            return;
        }
        file = resolved;
        listen.TicketKeyData.value = encodeTicketKeys(*records);
        wipeString(*records);
    }

    std::string base_dir_;
    const ReloadLoading* reload_;
    const char* side_ = "listen";  // the side being loaded
    std::string file_;             // the file name being loaded, as written
    bool failed_ = false;
};

// Calls fn on every key pair of the configuration; with used_only, only on those the tunnels use:
// the listener's, and the backend's when it is reached over TLS.
template <typename Fn>
void forEachPair(Config& config, bool used_only, Fn fn) {
    if (!config.Tunnels) return;
    for (Tunnel& t : *config.Tunnels) {
        for (OptList<CertKeyPair>* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
            if (!*certs || (used_only && certs == &t.Connect.Certs && !t.Connect.ConnectTLS)) continue;
            for (CertKeyPair& pair : **certs) fn(pair);
        }
    }
}

}  // namespace

void setPassphraseSource(PassphraseSource source) { passphraseSource = std::move(source); }

bool loadTunnelFiles(Tunnel& tunnel, std::int64_t index) {
    // A fresh Loader per tunnel keeps one tunnel's failure out of the next one's result.
    Loader loader(dirName(configPath));
    loader.loadTunnel(tunnel, index);
    return !loader.failed();
}

bool reloadTunnelFiles(Tunnel& tunnel, std::int64_t index, const ReloadLoading& reload) {
    Loader loader(reload.base_dir, &reload);
    loader.loadTunnel(tunnel, index);
    return !loader.failed();
}

void decodeKeyPairs(Config& config) {
    forEachPair(config, true, [](CertKeyPair& pair) {
        if (pair.Decoded || pair.DecodeError) return;
        Result<KeyPair> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
        if (decoded) {
            pair.Decoded = std::make_shared<const KeyPair>(std::move(*decoded));
        } else {
            pair.DecodeError = decoded.error();
        }
    });
}

void forgetPassphrases(Config& config) {
    forEachPair(config, false, [](CertKeyPair& pair) { wipeString(pair.Passphrase); });
}

std::optional<Message> ticketKeyFileWarning(const TCPListen& listen) {
    struct stat st {};
    if (!listen.TicketKeyData || ::stat((*listen.TicketKeys).c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
    return Message{
        "The ticket key file %s is open to group or others; whoever reads it can decrypt the session tickets.",
        {*listen.TicketKeys},
        std::nullopt};
}

void loadFiles() {
    if (!globalConfig.Tunnels) return;
    std::int64_t index = 0;
    for (Tunnel& t : *globalConfig.Tunnels) {
        // Counts from 0; tunnels after a failing one are not tried.
        if (!loadTunnelFiles(t, index++)) abortWith(kFiles, "Failed read certiticate or private key files.");
    }
}

}  // namespace vextrolan

// Reading every certificate, key and CA file the configuration names into the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/status.h"
#include "config/model.h"

namespace vextrolan {

// Works on globalConfig; ends the process with status 2 when a tunnel's files do not load.
void loadFiles();

// One tunnel (index: its place in the list; names resolved against configPath's directory), with
// the warnings loadFiles gives for it; false when any of its files did not load. loadFiles is this
// for each tunnel in turn, ending the process at the first that fails.
bool loadTunnelFiles(Tunnel& tunnel, std::int64_t index);

// How a reload loads a tunnel's files: names resolved against base_dir, the messages collected in
// problems instead of printed, nobody asked for a pass phrase, and a pair whose certificate and key
// texts are those of a pair already decoded taken as that one (decoded: null when none is). Without
// decoded (the check), the pass phrases are asked for as at the start.
struct LoadProblem {
    std::string side;  // "listen" or "connect"
    std::string file;  // the certificate, key or CA file name as written (a pair's certificate for the
                       // pair); empty for the tunnel's own
    Message message;
};
struct ReloadLoading {
    std::string base_dir;
    std::vector<LoadProblem>* problems;
    std::function<std::shared_ptr<const KeyPair>(const CertKeyPair& pair)> decoded;
};
bool reloadTunnelFiles(Tunnel& tunnel, std::int64_t index, const ReloadLoading& reload);

// The warning for a listener's loaded ticket key file that its group or others may read (or write).
std::optional<Message> ticketKeyFileWarning(const TCPListen& listen);

// Decodes each key pair the tunnels use (the listener's, and the backend's when it is reached over
// TLS) that nothing has decoded yet, keeping the pair or why it did not decode: the background copy's
// pairs come from the hand-over file undecoded. Then the pass phrases are done with.
void decodeKeyPairs(Config& config);

// Wipes every pass phrase of the configuration; called once its key pairs are decoded, which is all
// the pass phrases are for. Reading the file again brings them back.
void forgetPassphrases(Config& config);

// Where pass phrases for encrypted keys come from: given the prompt, returns what was typed. The
// default asks on standard input with the prompt on standard error; empty restores it.
using PassphraseSource = std::function<Result<std::string>(std::string_view prompt)>;
void setPassphraseSource(PassphraseSource source);

}  // namespace vextrolan

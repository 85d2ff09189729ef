// The configuration records: the full view the daemon runs from and hands to its background copy,
// and the display view, which lacks every loaded file text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vextrolan {

class KeyPair;

// Lists are absent (written as null) or present, possibly empty (written as []).
template <typename T>
using OptList = std::optional<std::vector<T>>;

struct CertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string CertPem;     // "cert_pem"
    std::string KeyPem;      // "key_pem"
    std::string Passphrase;  // "passphrase"
    // Not part of the JSON: the pair as the loading of files decoded it, so that the tunnels use it
    // instead of decoding (and asking for pass phrases) again. Null where nothing decoded it.
    std::shared_ptr<const KeyPair> Decoded;
};

struct CertItem {
    std::string CertFile;  // "cert"
    std::string CertPem;   // "cert_pem"
};

struct TCPListen {
    std::string Addr;                // "address"
    std::int64_t Port = 0;           // "port"
    OptList<CertKeyPair> Certs;      // "certs"
    std::string ClientAuth;          // "client-auth"
    std::string ClientVerify;        // "client-verify"
    OptList<std::string> CACerts;    // "ca"
    OptList<CertItem> CADatas;       // "ca_pem"
    std::string Custom;              // "custom"
};

struct TCPConnect {
    std::string Addr;              // "address"
    std::int64_t Port = 0;         // "port"
    std::int64_t Timeout = 0;      // "timeout"
    bool ConnectTLS = false;       // "tls"
    std::string ServerName;        // "server-name"
    OptList<CertKeyPair> Certs;    // "certs"
    std::string ServerVerify;      // "server-verify"
    OptList<std::string> CACerts;  // "ca"
    OptList<CertItem> CADatas;     // "ca_pem"
    std::string Custom;            // "custom"
};

struct Tunnel {
    TCPListen Listen;    // "listen"
    TCPConnect Connect;  // "connect"

    // "<listen address:port -> connect address:port>", addresses as written.
    std::string Name() const;
};

struct Config {
    std::string User;         // "user"
    std::string Group;        // "group"
    OptList<Tunnel> Tunnels;  // "tunnels"

    // Reads, preprocesses and decodes a configuration file into this record; keys the file leaves
    // out keep their current values.
    Status ReadConfigFile(const std::string& path);
    // The JSON text indented by four spaces.
    std::string String() const;
};

// Display view: the same keys less "cert_pem", "key_pem" and "ca_pem".
struct DisplayCertKeyPair {
    std::string CertFile;
    std::string KeyFile;
    std::string Passphrase;
};

struct DisplayTCPListen {
    std::string Addr;
    std::int64_t Port = 0;
    OptList<DisplayCertKeyPair> Certs;
    std::string ClientAuth;
    std::string ClientVerify;
    OptList<std::string> CACerts;
    std::string Custom;
};

struct DisplayTCPConnect {
    std::string Addr;
    std::int64_t Port = 0;
    std::int64_t Timeout = 0;
    bool ConnectTLS = false;
    std::string ServerName;
    OptList<DisplayCertKeyPair> Certs;
    std::string ServerVerify;
    OptList<std::string> CACerts;
    std::string Custom;
};

struct DisplayTunnel {
    DisplayTCPListen Listen;
    DisplayTCPConnect Connect;
};

struct DisplayConfig {
    std::string User;
    std::string Group;
    OptList<DisplayTunnel> Tunnels;
};

// The JSON reader: keys matched case-insensitively in document order, unknown keys ignored, null
// leaving fields unchanged and making lists absent; invalid JSON is rejected before decoding starts.
Status decodeJson(const std::string& text, Config& out);
Status decodeJson(const std::string& text, DisplayConfig& out);

// The JSON writer, every field in declaration order, with the indent given per level ("" gives the
// compact form). The hand-over file uses " ", the display and String() "    ".
std::string encodeJson(const Config& c, const std::string& indent);
std::string encodeJson(const DisplayConfig& c, const std::string& indent);

// The process-wide configuration, written during start-up only.
extern Config globalConfig;

}  // namespace vextrolan

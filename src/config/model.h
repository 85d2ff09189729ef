// The configuration records the daemon runs from and hands to its background copy, each with its
// field table (JSON key, member, in writing order), and reading one from a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "config/fields.h"

namespace vextrolan {

class KeyPair;

// Lists are absent (written as null) or present, possibly empty (written as []).
template <typename T>
using OptList = std::optional<std::vector<T>>;

// A key added after the first release: unset (and then neither written to the display nor to the
// hand-over file) until the file gives it a value, so a file without it reads and writes as before.
template <typename T>
struct Later {
    std::optional<T> value;

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    T valueOr(T fallback) const { return value.value_or(std::move(fallback)); }
    bool operator==(const Later&) const = default;
};

struct CertKeyPair {
    std::string CertFile;
    std::string KeyFile;
    std::string CertPem;
    std::string KeyPem;
    std::string Passphrase;
    // Not part of the JSON: the pair as decoded before the tunnels start (by the loading of files, or
    // by decodeKeyPairs in the background copy), so that the tunnels use it instead of decoding (and
    // asking for pass phrases) again, and the pass phrase can go. Null where nothing decoded it.
    std::shared_ptr<const KeyPair> Decoded;
    // Why decodeKeyPairs could not decode the pair, for the tunnel to report as its own decoding would.
    Status DecodeError = std::nullopt;
    bool operator==(const CertKeyPair&) const = default;
};

// The field tables stay one key a line, as a table is read; the formatter would pack them.
// clang-format off
constexpr auto fieldsOf(const CertKeyPair*) {
    using R = CertKeyPair;
    return std::tuple{
        field("cert", &R::CertFile),
        field("key", &R::KeyFile),
        field("cert_pem", &R::CertPem),
        field("key_pem", &R::KeyPem),
        field("passphrase", &R::Passphrase)
    };
}
// clang-format on

struct CertItem {
    std::string CertFile;
    std::string CertPem;
    bool operator==(const CertItem&) const = default;
};

constexpr auto fieldsOf(const CertItem*) {
    return std::tuple{field("cert", &CertItem::CertFile), field("cert_pem", &CertItem::CertPem)};
}

struct TCPListen {
    std::string Addr;
    std::int64_t Port = 0;
    OptList<CertKeyPair> Certs;
    std::string ClientAuth;
    std::string ClientVerify;
    OptList<std::string> CACerts;
    OptList<CertItem> CADatas;
    std::string Custom;
    Later<std::int64_t> HandshakeTimeout;          // seconds; unset: 60 on a TLS or PROXY listener, 0: no limit
    Later<std::int64_t> MaxConnections;            // unset or 0: no limit
    Later<bool> ProxyProtocol;                     // every client starts with a PROXY header
    Later<std::vector<std::string>> ProxySources;  // the networks a header is taken from; unset: any
    Later<std::string> TicketKeys;                 // the session-ticket key file; unset: keys of the process's own
    Later<std::string> TicketKeyData;              // its keys as loaded, one base64 line each (config/ticket_keys.h)
    bool operator==(const TCPListen&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const TCPListen*) {
    using R = TCPListen;
    return std::tuple{
        field("address", &R::Addr),
        field("port", &R::Port),
        field("certs", &R::Certs),
        field("client-auth", &R::ClientAuth),
        field("client-verify", &R::ClientVerify),
        field("ca", &R::CACerts),
        field("ca_pem", &R::CADatas),
        field("custom", &R::Custom),
        field("handshake-timeout", &R::HandshakeTimeout),
        field("max-connections", &R::MaxConnections),
        field("proxy-protocol", &R::ProxyProtocol),
        field("proxy-sources", &R::ProxySources),
        field("ticket-keys", &R::TicketKeys),
        field("ticket-keys_data", &R::TicketKeyData)
    };
}
// clang-format on

struct TCPConnect {
    std::string Addr;
    std::int64_t Port = 0;
    std::int64_t Timeout = 0;
    bool ConnectTLS = false;
    std::string ServerName;
    OptList<CertKeyPair> Certs;
    std::string ServerVerify;
    OptList<std::string> CACerts;
    OptList<CertItem> CADatas;
    std::string Custom;
    Later<std::int64_t> IdleTimeout;   // seconds without a byte either way; unset or 0: none
    Later<std::string> ProxyProtocol;  // "v1" or "v2", any case: the header sent to the backend
    bool operator==(const TCPConnect&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const TCPConnect*) {
    using R = TCPConnect;
    return std::tuple{
        field("address", &R::Addr),
        field("port", &R::Port),
        field("timeout", &R::Timeout),
        field("tls", &R::ConnectTLS),
        field("server-name", &R::ServerName),
        field("certs", &R::Certs),
        field("server-verify", &R::ServerVerify),
        field("ca", &R::CACerts),
        field("ca_pem", &R::CADatas),
        field("custom", &R::Custom),
        field("idle-timeout", &R::IdleTimeout),
        field("proxy-protocol", &R::ProxyProtocol)
    };
}
// clang-format on

struct Tunnel {
    TCPListen Listen;
    TCPConnect Connect;

    // "<listen address:port -> connect address:port>", addresses as written.
    std::string Name() const;
    bool operator==(const Tunnel&) const = default;
};

constexpr auto fieldsOf(const Tunnel*) {
    return std::tuple{field("listen", &Tunnel::Listen), field("connect", &Tunnel::Connect)};
}

// The metrics endpoint: a plain HTTP listener that scrapers read the counters from.
struct MetricsListen {
    Later<std::string> Addr;  // unset: the loopback addresses; "": every local address
    std::int64_t Port = 0;
    bool operator==(const MetricsListen&) const = default;
};

constexpr auto fieldsOf(const MetricsListen*) {
    return std::tuple{field("address", &MetricsListen::Addr), field("port", &MetricsListen::Port)};
}

// Told of every key a record's table lacks, with the record's place ("" for the top level,
// "tunnels[0].listen" and so on), the key as written and the keys the record knows.
using UnknownKeyFn =
    std::function<void(const std::string& path, std::string_view key, std::span<const std::string_view> known)>;

struct Config {
    std::string User;
    std::string Group;
    OptList<Tunnel> Tunnels;
    Later<bool> Strict;                // unknown keys and words, and a tunnel that cannot start, end the start
    Later<bool> ConnectionLog;         // one line on standard error per ended connection
    Later<MetricsListen> Metrics;      // unset: no metrics endpoint
    Later<std::int64_t> Threads;       // event-loop threads; unset: chosen from the cores
    Later<std::int64_t> DrainTimeout;  // seconds a stop waits for open connections; unset or 0: none

    // Reads, preprocesses and decodes a configuration file into this record; keys the file leaves
    // out keep their current values. on_unknown, when given, is told of every unknown key.
    Status ReadConfigFile(const std::string& path, const UnknownKeyFn& on_unknown = {});
    // The JSON text indented by four spaces.
    std::string String() const;
    bool operator==(const Config&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const Config*) {
    return std::tuple{
        field("user", &Config::User),
        field("group", &Config::Group),
        field("tunnels", &Config::Tunnels),
        field("strict", &Config::Strict),
        field("connection-log", &Config::ConnectionLog),
        field("metrics", &Config::Metrics),
        field("threads", &Config::Threads),
        field("drain-timeout", &Config::DrainTimeout)
    };
}
// clang-format on

// The JSON reader: keys matched case-insensitively in document order, unknown keys ignored (after
// telling on_unknown, when given), null leaving fields unchanged and making lists absent; invalid
// JSON is rejected before decoding starts.
Status decodeJson(const std::string& text, Config& out, const UnknownKeyFn& on_unknown = {});

// The JSON writer, every field in table order, with the indent given per level ("" gives the
// compact form). The hand-over file uses " ", the display and String() "    ".
std::string encodeJson(const Config& c, const std::string& indent);

// Reading a configuration file, step by step, so that callers can say which step failed.
enum class ReadStep { kRead, kPreprocess, kDecode };
struct ReadFailure {
    ReadStep step;
    Error error;
};

// Reads, preprocesses and decodes the file into out; keys the file leaves out keep their values.
std::optional<ReadFailure> readRecordFile(const std::string& path, Config& out, const UnknownKeyFn& on_unknown = {});

// The process-wide configuration, written during start-up only.
extern Config globalConfig;

}  // namespace vextrolan

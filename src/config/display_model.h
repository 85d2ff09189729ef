// The display view of the configuration: the keys of the full records less every loaded file text
// ("cert_pem", "key_pem", "ca_pem", "ticket-keys_data"), so that --showcfg shows what the file says.
// It shares the reader and writer of the full records (model.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/fields.h"
#include "config/model.h"

namespace vextrolan {

// A certificate and key by file name only. A loaded text has no member here, so it has no way into
// the display output.
struct DisplayCertKeyPair {
    std::string CertFile;
    std::string KeyFile;
    std::string Passphrase;
    // The defaulted comparison covers every member, so one added later takes part without a change
    // here.
    bool operator==(const DisplayCertKeyPair&) const = default;
};

// The field tables stay one key a line, as a table is read; the formatter would pack them.
// clang-format off
constexpr auto fieldsOf(const DisplayCertKeyPair*) {
    using R = DisplayCertKeyPair;
    // A tuple rather than an array, since each entry's type carries the type of its member.
    return std::tuple{
        field("cert", &R::CertFile),
        field("key", &R::KeyFile),
        field("passphrase", &R::Passphrase)
    };
}
// clang-format on

struct DisplayTCPListen {
    std::string Addr;
    std::int64_t Port = 0;
    OptList<DisplayCertKeyPair> Certs;
    std::string ClientAuth;
    std::string ClientVerify;
    OptList<std::string> CACerts;
    std::string Custom;
    Later<std::int64_t> HandshakeTimeout;
    Later<std::int64_t> MaxConnections;
    Later<bool> ProxyProtocol;
    Later<std::vector<std::string>> ProxySources;
    Later<std::string> TicketKeys;
    bool operator==(const DisplayTCPListen&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const DisplayTCPListen*) {
    using R = DisplayTCPListen;
    return std::tuple{
        field("address", &R::Addr),
        field("port", &R::Port),
        field("certs", &R::Certs),
        field("client-auth", &R::ClientAuth),
        field("client-verify", &R::ClientVerify),
        field("ca", &R::CACerts),
        field("custom", &R::Custom),
        field("handshake-timeout", &R::HandshakeTimeout),
        field("max-connections", &R::MaxConnections),
        field("proxy-protocol", &R::ProxyProtocol),
        field("proxy-sources", &R::ProxySources),
        field("ticket-keys", &R::TicketKeys)
    };
}
// clang-format on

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
    Later<std::int64_t> IdleTimeout;
    Later<std::string> ProxyProtocol;
    bool operator==(const DisplayTCPConnect&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const DisplayTCPConnect*) {
    using R = DisplayTCPConnect;
    return std::tuple{
        field("address", &R::Addr),
        field("port", &R::Port),
        field("timeout", &R::Timeout),
        field("tls", &R::ConnectTLS),
        field("server-name", &R::ServerName),
        field("certs", &R::Certs),
        field("server-verify", &R::ServerVerify),
        field("ca", &R::CACerts),
        field("custom", &R::Custom),
        field("idle-timeout", &R::IdleTimeout),
        field("proxy-protocol", &R::ProxyProtocol)
    };
}
// clang-format on

struct DisplayTunnel {
    DisplayTCPListen Listen;
    DisplayTCPConnect Connect;
    bool operator==(const DisplayTunnel&) const = default;
};

constexpr auto fieldsOf(const DisplayTunnel*) {
    return std::tuple{field("listen", &DisplayTunnel::Listen), field("connect", &DisplayTunnel::Connect)};
}

struct DisplayConfig {
    std::string User;
    std::string Group;
    OptList<DisplayTunnel> Tunnels;
    Later<bool> Strict;
    Later<bool> ConnectionLog;
    Later<MetricsListen> Metrics;  // holds no file text, so the display shows the record itself
    Later<std::int64_t> Threads;
    Later<std::int64_t> DrainTimeout;
    bool operator==(const DisplayConfig&) const = default;
};

// clang-format off
constexpr auto fieldsOf(const DisplayConfig*) {
    return std::tuple{
        field("user", &DisplayConfig::User),
        field("group", &DisplayConfig::Group),
        field("tunnels", &DisplayConfig::Tunnels),
        field("strict", &DisplayConfig::Strict),
        field("connection-log", &DisplayConfig::ConnectionLog),
        field("metrics", &DisplayConfig::Metrics),
        field("threads", &DisplayConfig::Threads),
        field("drain-timeout", &DisplayConfig::DrainTimeout)
    };
}
// clang-format on

// The reader, writer and file reading of the full records, for the display view.
Status decodeJson(const std::string& text, DisplayConfig& out, const UnknownKeyFn& on_unknown = {});
std::string encodeJson(const DisplayConfig& c, const std::string& indent);
std::optional<ReadFailure> readRecordFile(const std::string& path, DisplayConfig& out);

}  // namespace vextrolan

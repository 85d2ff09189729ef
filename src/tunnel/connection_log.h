// The connection log: one line on standard error per ended connection, in logfmt after a UTC time
// stamp, so that a journal or a log shipper can parse it. Every connection gets its line; each is
// queued whole for the standard-error writer, so lines are lost (and counted) only when the reader
// falls a whole queue behind. What a client sent is escaped so that it never breaks a line,
// whatever splits the log into lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/tls_facts.h"

namespace vextrolan {

// What ended a connection: either side (client, backend), the idle time-out, a drain, or the step of
// its start that failed (dial, handshake, proxy). kUnknown is a connection closed under its start
// without a word, shown as an empty value.
enum class ConnectionEnd : std::uint8_t { kUnknown, kClient, kBackend, kIdle, kDrain, kDial, kHandshake, kProxy };

// What one connection came to; filled in as it goes.
struct ConnectionFacts {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string client;  // ip:port, or the source its PROXY header named
    std::uint64_t to_backend = 0;
    std::uint64_t to_client = 0;
    ConnectionEnd end = ConnectionEnd::kUnknown;
    std::string reason;  // why a handshake failed
    // On a TLS listener, what its handshake showed; after a failed one only what the client sent
    // (its server name, its certificate's subject).
    std::optional<TLSFacts> tls;
};

class ConnectionLog {
public:
    explicit ConnectionLog(std::string tunnel_name) : tunnel_name_(std::move(tunnel_name)) {}

    // The line of an ended connection, stamped with the time it ended. Any thread.
    void write(const ConnectionFacts& facts);

    // `CONN tunnel="<name>" client=… duration=… to_backend=… to_client=… end=…`, then the TLS facts
    // and the handshake's reason where there are any; no line break.
    static std::string line(const std::string& tunnel, const ConnectionFacts& facts, double seconds);

    // The line of a configuration reload: `RELOAD result=success added=… removed=… changed=… kept=…`,
    // or `RELOAD result=failure reason="…"`; no line break.
    static std::string reloadLine(const std::string& failure, std::size_t added, std::size_t removed,
                                  std::size_t changed, std::size_t kept);
    // Stamped with the time now.
    static void writeReload(const std::string& line);

    // `ts=2027-01-04T10:43:56.123Z ` (RFC 3339, UTC, milliseconds) and the line.
    static std::string stamped(std::chrono::system_clock::time_point at, const std::string& line);

private:
    const std::string tunnel_name_;
};

}  // namespace vextrolan

#include "tunnel/connection_log.h"

#include <cstdio>

#include "common/process_exit.h"

namespace vextrolan {

namespace {

// A logfmt value in quotes, with quotes and backslashes escaped and line breaks spelled out, so a
// value from a peer (a server name, a certificate's name) can never start a field or a line.
std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Bare when the value is a plain word, quoted otherwise.
std::string value(std::string_view v) {
    bool bare = !v.empty();
    for (char c : v) {
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) bare = false;
    }
    return bare ? std::string(v) : quoted(v);
}

// The connection log's lines go out as they are: the text is the whole line.
void writeLine(const Message& m) { writeErr(m.format + "\n"); }

}  // namespace

ConnectionLog::ConnectionLog(std::string tunnel_name, Executor executor, WarningLimiter::Clock clock)
    : tunnel_name_(tunnel_name),
      limiter_(std::move(tunnel_name), executor, std::move(clock), writeLine, kPerSecond,
               [this](std::int64_t left_out, const std::string&) {
                   return Message{"CONN tunnel=" + quoted(tunnel_name_) + " left_out=" + std::to_string(left_out),
                                  {}, std::nullopt};
               }) {}

std::string ConnectionLog::line(const std::string& tunnel, const ConnectionFacts& f, double seconds) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    std::string out = "CONN tunnel=" + quoted(tunnel) + " client=" + value(f.client) + " duration=" + duration +
                      " to_backend=" + std::to_string(f.to_backend) + " to_client=" + std::to_string(f.to_client) +
                      " end=" + value(f.end);
    if (f.tls) {
        out += " tls=" + value(f.version) + " cipher=" + value(f.cipher) + " sni=" + value(f.sni) +
               " client_cert=" + quoted(f.client_cert);
    }
    if (!f.reason.empty()) out += " reason=" + quoted(f.reason);
    return out;
}

void ConnectionLog::write(const ConnectionFacts& facts) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - facts.started;
    // Counted under one text: the share is the tunnel's, whatever each line says.
    limiter_.warnCountedAs(Message{line(tunnel_name_, facts, took.count()), {}, std::nullopt}, "CONN");
}

}  // namespace vextrolan

#include "tunnel/connection_log.h"

#include <cstdio>

#include <ctime>

#include "common/error_stream.h"
#include "common/text.h"

namespace vextrolan {

namespace {

// A byte as \xNN or a code point as \uNNNN, in lower-case hex.
void appendEscape(std::string& out, char kind, unsigned value) {
    char hex[12];  // room for any unsigned value, which the compiler cannot see is at most 0xffff
    std::snprintf(hex, sizeof hex, kind == 'x' ? "\\x%02x" : "\\u%04x", value);
    out += hex;
}

// A logfmt value in quotes, with quotes and backslashes escaped, so that a value from a peer (a
// server name, a certificate's name) can never start a field or a line, whichever splitter reads the
// log: line feed and carriage return are spelled out, the other C0 controls, DEL and every byte that
// is not part of a UTF-8 character are written as \xNN, and the C1 controls and the line and
// paragraph separators (U+0085 is a line break to Unicode, U+2028 and U+2029 to JavaScript) as \uNNNN.
// Every other character stays as it is, so the line is always valid UTF-8.
std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (std::size_t i = 0; i < v.size();) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\n' || c == '\r') {
            out += c == '\n' ? "\\n" : "\\r";
            ++i;
            continue;
        }
        auto [cp, len] = decodeUtf8At(v, i);
        if (cp == kInvalidCodePoint || cp < 0x80) {
            appendEscape(out, 'x', c);
        } else if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) {
            appendEscape(out, 'u', static_cast<unsigned>(cp));
        } else {
            out.append(v.substr(i, len));
        }
        i += len;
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

// The word of the log's end field.
std::string_view endWord(ConnectionEnd end) {
    switch (end) {
        case ConnectionEnd::kClient: return "client";
        case ConnectionEnd::kBackend: return "backend";
        case ConnectionEnd::kIdle: return "idle";
        case ConnectionEnd::kDrain: return "drain";
        case ConnectionEnd::kDial: return "dial";
        case ConnectionEnd::kHandshake: return "handshake";
        case ConnectionEnd::kProxy: return "proxy";
        default: return "";
    }
}

// The connection log's lines are of the running tunnels: queued, never waited for.
void writeLine(const std::string& line) { writeErrLine(Priority::kInfo, line + "\n"); }

}  // namespace

std::string ConnectionLog::line(const std::string& tunnel, const ConnectionFacts& f, double seconds) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    std::string out = "CONN tunnel=" + quoted(tunnel) + " client=" + value(f.client) + " duration=" + duration +
                      " to_backend=" + std::to_string(f.to_backend) + " to_client=" + std::to_string(f.to_client) +
                      " end=" + value(endWord(f.end));
    if (f.tls) {
        out += " tls=" + value(f.tls->version) + " cipher=" + value(f.tls->cipher) +
               " sni=" + value(f.tls->server_name) + " client_cert=" + quoted(f.tls->common_name);
    }
    if (!f.reason.empty()) out += " reason=" + quoted(f.reason);
    return out;
}

std::string ConnectionLog::reloadLine(const std::string& failure, std::size_t added, std::size_t removed,
                                      std::size_t changed, std::size_t kept) {
    if (!failure.empty()) return "RELOAD result=failure reason=" + quoted(failure);
    return "RELOAD result=success added=" + std::to_string(added) + " removed=" + std::to_string(removed) +
           " changed=" + std::to_string(changed) + " kept=" + std::to_string(kept);
}

std::string ConnectionLog::stamped(std::chrono::system_clock::time_point at, const std::string& line) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    // Floor division, so a time before the epoch still has milliseconds from 0 to 999.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int millis = static_cast<int>((ms % 1000 + 1000) % 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "ts=%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return stamp + line;
}

void ConnectionLog::writeReload(const std::string& line) { writeLine(stamped(std::chrono::system_clock::now(), line)); }

void ConnectionLog::write(const ConnectionFacts& facts) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - facts.started;
    writeLine(stamped(std::chrono::system_clock::now(), line(tunnel_name_, facts, took.count())));
}

}  // namespace vextrolan

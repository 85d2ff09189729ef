#include "metrics/http_request.h"

#include <string_view>

namespace vextrolan {

namespace {

// The characters of a method or a header name (RFC 9110 token).
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// A request target: visible characters only, so no blank or control byte can hide in it.
bool isTarget(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool isVersion(std::string_view s) {
    return s.size() == 8 && s.substr(0, 7) == "HTTP/1." && s[7] >= '0' && s[7] <= '9';
}

// A field value may hold blanks, tabs and any byte from 0x21 up except DEL.
bool isFieldValue(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The line without its ending: "\n" with an optional "\r" before it.
std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

HttpRequestReader::State HttpRequestReader::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (state_ != State::kNeedMore) break;
        if (head_.size() == kMaxHead) {
            state_ = State::kTooLarge;
            break;
        }
        head_ += c;
        if (c != '\n') continue;
        // A line ended: an empty one ends the head.
        std::string_view line = withoutCr(std::string_view(head_).substr(scanned_, head_.size() - 1 - scanned_));
        if (line.empty()) {
            head_.resize(scanned_);
            state_ = parseHead();
            break;
        }
        scanned_ = head_.size();
    }
    return state_;
}

HttpRequestReader::State HttpRequestReader::parseHead() {
    std::string_view head = head_;
    if (head.empty()) return State::kMalformed;
    std::size_t end = head.find('\n');
    std::string_view request_line = withoutCr(head.substr(0, end));
    head.remove_prefix(end + 1);

    // METHOD SP target SP HTTP/1.x, single blanks.
    std::size_t sp1 = request_line.find(' ');
    if (sp1 == std::string_view::npos) return State::kMalformed;
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return State::kMalformed;
    std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = request_line.substr(sp2 + 1);
    if (!isToken(method) || !isTarget(target) || !isVersion(version)) return State::kMalformed;

    while (!head.empty()) {
        end = head.find('\n');
        std::string_view line = withoutCr(head.substr(0, end));
        head.remove_prefix(end + 1);
        std::size_t colon = line.find(':');
        // No blank may stand between the name and its colon; a folded line has no name at all.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return State::kMalformed;
        if (!isFieldValue(line.substr(colon + 1))) return State::kMalformed;
    }
    method_ = method;
    target_ = target;
    return State::kComplete;
}

std::string_view HttpRequestReader::path() const {
    std::string_view t = target_;
    return t.substr(0, t.find_first_of("?#"));
}

}  // namespace vextrolan

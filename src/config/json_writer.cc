// The JSON writer: the tree as text, with the escapes the reader and the display expect.
#include <string.h>

#include "common/text.h"
#include "config/json_value.h"

namespace vextrolan {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xf];
    out += kHex[(cp >> 8) & 0xf];
    out += kHex[(cp >> 4) & 0xf];
    out += kHex[cp & 0xf];
}

// At least as long as writeValue's output: a string's byte can take six characters ("\u0001").
size_t sizeBound(const JsonValue& v, size_t indent, size_t depth) {
    constexpr size_t kScalar = 24;  // the longest 64-bit integer, "false", "null"
    // Counts a line break even for the compact form, which writes none; that only makes the bound
    // larger.
    auto line = [&](size_t level) { return 1 + indent * level; };
    switch (v.kind) {
        case JsonValue::kString: return 2 + 6 * v.text.size();
        case JsonValue::kFloat: return v.text.size();
        case JsonValue::kArray: {
            // Both brackets and the closing one's line; each element then adds a comma, its own
            // line and its own bound.
            size_t n = 2 + line(depth);
            for (const JsonValue& item : v.items) n += 1 + line(depth + 1) + sizeBound(item, indent, depth + 1);
            return n;
        }
        case JsonValue::kObject: {
            size_t n = 2 + line(depth);
            for (const JsonMember& m : v.members) {
                // Comma, line, two quotes, the key at six characters a byte, then colon and space.
                // With no indent, {"a":1} is bounded by 2+1+1+1+2+6+2+24 = 39 characters and needs
                // 7.
                n += 1 + line(depth + 1) + 2 + 6 * m.key.size() + 2 + sizeBound(m.value, indent, depth + 1);
            }
            return n;
        }
        default: return kScalar;
    }
}

// Recurses through the tree, depth being the level of the line that holds the opening bracket.
// Children go one level deeper and the closing bracket returns to depth. A change that lengthens
// the output must be matched in sizeBound, or the buffer writeJson reserves could grow.
void writeValue(std::string& out, const JsonValue& v, const std::string& indent, size_t depth) {
    auto newline = [&](size_t level) {
        if (indent.empty()) return;
        out += '\n';
        for (size_t k = 0; k < level; ++k) out += indent;
    };
    switch (v.kind) {
        case JsonValue::kNull: out += "null"; break;
        case JsonValue::kBool: out += v.boolean ? "true" : "false"; break;
        case JsonValue::kInt: out += std::to_string(v.integer); break;
        case JsonValue::kUint: out += std::to_string(v.unsigned_integer); break;
        // A float is held as text and copied unchanged, so its spelling survives.
        case JsonValue::kFloat: out += v.text; break;
        case JsonValue::kString: appendJsonString(out, v.text); break;
        case JsonValue::kArray:
            if (v.items.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            for (size_t k = 0; k < v.items.size(); ++k) {
                if (k > 0) out += ',';
                newline(depth + 1);
                writeValue(out, v.items[k], indent, depth + 1);
            }
            newline(depth);
            out += ']';
            break;
        case JsonValue::kObject:
            if (v.members.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            for (size_t k = 0; k < v.members.size(); ++k) {
                if (k > 0) out += ',';
                newline(depth + 1);
                appendJsonString(out, v.members[k].key);
                out += indent.empty() ? ":" : ": ";
                writeValue(out, v.members[k].value, indent, depth + 1);
            }
            newline(depth);
            out += '}';
            break;
    }
}

}  // namespace

// Stops at the first sequence decodeUtf8At rejects; an empty string is valid.
bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = decodeUtf8At(s, i);
        if (cp == kInvalidCodePoint) return false;
        i += len;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                // These three are legal in JSON as they are; escaping them keeps markup characters
                // out of the text.
                case '&':
                case '<':
                case '>': appendUnicodeEscape(out, c); break;
                default:
                    if (c < 0x20) {
                        appendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        auto [cp, len] = decodeUtf8At(s, i);
        if (cp == kInvalidCodePoint) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // JSON allows these two separators raw, but older JavaScript takes them as line ends
        // inside a string literal.
        if (cp == 0x2028 || cp == 0x2029) {
            appendUnicodeEscape(out, cp);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

std::string writeJson(const JsonValue& value, const std::string& indent) {
    // Written into room reserved up front: every time a growing buffer moves, the part left behind
    // would keep pass phrases and keys in freed memory.
    std::string out;
    out.reserve(sizeBound(value, indent.size(), 0));
    writeValue(out, value, indent, 0);
    return out;
}

}  // namespace vextrolan

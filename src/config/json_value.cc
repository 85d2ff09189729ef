#include "config/json_value.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vextrolan {

namespace {

// Nesting this deep is no configuration; refusing it keeps the tree's recursion bounded.
constexpr size_t kMaxDepth = 512;

// Hands the text to the parser and keeps, in *cursor, how far it has read: the SAX events carry no
// position of their own. The parser reads one byte at a time and at most one byte past a token.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        *cursor_ = ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** cursor_;
};

// Each invalid byte that replaceInvalidText turns into U+FFFD takes three bytes instead of one.
constexpr size_t kReplacementGrowth = 2;

// The offset in the text as given of an offset in the text after replaceInvalidText; grown lists
// where each lengthening replacement begins in the latter, in order.
size_t originalOffset(size_t at, const std::vector<size_t>& grown) {
    size_t before = static_cast<size_t>(std::upper_bound(grown.begin(), grown.end(), at) - grown.begin());
    if (before > 0 && at < grown[before - 1] + 1 + kReplacementGrowth) {
        return grown[before - 1] - kReplacementGrowth * (before - 1);
    }
    return at - kReplacementGrowth * before;
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonValue root;
    std::string error;
    size_t error_offset = JsonValue::kNoOffset;  // the byte the parser failed at, in the text as given

    TreeBuilder(std::string_view text, const std::vector<size_t>& grown)
        : begin_(text.data()), cursor_(text.data()), grown_(grown) {}
    const char** cursor() { return &cursor_; }

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool b) override { return put(JsonValue::flag(b)); }
    bool number_integer(number_integer_t n) override { return putNumber(JsonValue::num(n)); }
    bool number_unsigned(number_unsigned_t n) override {
        JsonValue v;
        v.kind = JsonValue::kUint;
        v.unsigned_integer = n;
        return putNumber(std::move(v));
    }
    bool number_float(number_float_t, const string_t& s) override {
        JsonValue v;
        v.kind = JsonValue::kFloat;
        v.text = s;
        return putNumber(std::move(v));
    }
    bool string(string_t& s) override { return put(JsonValue::str(std::move(s))); }
    bool binary(binary_t&) override { return put(JsonValue{}); }
    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool key(string_t& k) override {
        stack_.back()->members.push_back(JsonMember{std::move(k), JsonValue{}});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(JsonValue::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The position counts the bytes read, the one that failed included.
        error_offset = here(position > 0 ? position - 1 : 0);
        error = ex.what();
        // nlohmann prefixes its messages with an id in brackets, which says nothing to a user.
        if (!error.empty() && error.front() == '[') {
            size_t close = error.find("] ");
            if (close != std::string::npos) error.erase(0, close + 2);
        }
        return false;
    }

private:
    const char* begin_;
    const char* cursor_;
    const std::vector<size_t>& grown_;
    std::vector<JsonValue*> stack_;
    bool started_ = false;

    size_t here(size_t at) const { return grown_.empty() ? at : originalOffset(at, grown_); }
    // The last byte read: a string's or literal's last byte, a container's opening bracket.
    size_t lastRead() const { return here(cursor_ > begin_ ? static_cast<size_t>(cursor_ - begin_) - 1 : 0); }

    JsonValue* place(JsonValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            started_ = true;
            return &root;
        }
        JsonValue* top = stack_.back();
        if (top->kind == JsonValue::kArray) {
            top->items.push_back(std::move(v));
            return &top->items.back();
        }
        top->members.back().value = std::move(v);
        return &top->members.back().value;
    }
    bool put(JsonValue v) {
        v.offset = lastRead();
        place(std::move(v));
        return true;
    }
    // A number ends where a byte that cannot continue it is read, unless the text ends first; a
    // number's own last byte is always a digit, the byte that ends it never is.
    bool putNumber(JsonValue v) {
        size_t read = static_cast<size_t>(cursor_ - begin_);  // at least the number's one digit
        char last = begin_[read - 1];
        v.offset = here(last >= '0' && last <= '9' ? read - 1 : read - 2);
        place(std::move(v));
        return true;
    }
    bool open(JsonValue v) {
        v.offset = lastRead();
        if (stack_.size() >= kMaxDepth) {
            error = "JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels";
            error_offset = v.offset;
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
};

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xf];
    out += kHex[(cp >> 8) & 0xf];
    out += kHex[(cp >> 4) & 0xf];
    out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes there are not one;
// overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view s, size_t i, unsigned& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// At least as long as writeValue's output: a string's byte can take six characters ("\u0001").
size_t sizeBound(const JsonValue& v, size_t indent, size_t depth) {
    constexpr size_t kScalar = 24;  // the longest 64-bit integer, "false", "null"
    auto line = [&](size_t level) { return 1 + indent * level; };
    switch (v.kind) {
        case JsonValue::kString: return 2 + 6 * v.text.size();
        case JsonValue::kFloat: return v.text.size();
        case JsonValue::kArray: {
            size_t n = 2 + line(depth);
            for (const JsonValue& item : v.items) n += 1 + line(depth + 1) + sizeBound(item, indent, depth + 1);
            return n;
        }
        case JsonValue::kObject: {
            size_t n = 2 + line(depth);
            for (const JsonMember& m : v.members) {
                n += 1 + line(depth + 1) + 2 + 6 * m.key.size() + 2 + sizeBound(m.value, indent, depth + 1);
            }
            return n;
        }
        default: return kScalar;
    }
}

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

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
long escapedUnit(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = 2; k < 6; ++k) {
        int d = hexDigit(s[i + k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// The parser refuses bytes that are not UTF-8 and escapes of lone surrogates, which the writer itself
// writes as U+FFFD. So that such text reads back as the writer meant it, each invalid byte and each
// lone surrogate escape becomes U+FFFD, by the writer's rule of one per byte. Nothing comes back when
// the text needs no change.
std::optional<std::string> replaceInvalidText(std::string_view s, std::vector<size_t>& grown) {
    // Room for the worst case up front: a grown buffer would leave copies of the text behind.
    std::string out;
    out.reserve(3 * s.size());
    bool changed = false;
    bool in_string = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            unsigned cp = 0;
            size_t len = utf8SequenceLength(s, i, cp);
            if (len == 0) {
                grown.push_back(out.size());
                out += "\xef\xbf\xbd";
                changed = true;
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        long unit = escapedUnit(s, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = escapedUnit(s, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
            } else {
                out += "\\ufffd";
                changed = true;
                i += 6;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\ufffd";
            changed = true;
            i += 6;
        } else {
            // Any other escape is copied whole, so an escaped quote or backslash is never taken for
            // the end of the string or the start of another escape.
            size_t len = unit >= 0 ? 6 : (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80 ? 2 : 1);
            out.append(s.substr(i, len));
            i += len;
        }
    }
    if (!changed) {
        explicit_bzero(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

// The parser's message with the place instead of its own line and column of the joined text.
std::string placedError(const std::string& error, const std::string& place) {
    constexpr std::string_view kHead = "parse error";
    if (!error.starts_with(kHead)) return place.empty() ? error : error + " " + place;
    size_t colon = error.find(": ");
    std::string rest = colon == std::string::npos ? std::string() : error.substr(colon);
    return std::string(kHead) + (place.empty() ? "" : " " + place) + rest;
}

}  // namespace

Result<JsonValue> parseJson(const std::string& text, const PlaceFn& place) {
    std::vector<size_t> grown;
    std::optional<std::string> replaced = replaceInvalidText(text, grown);
    std::string_view parsed = replaced ? std::string_view(*replaced) : std::string_view(text);
    TreeBuilder builder(parsed, grown);
    bool ok = nlohmann::json::sax_parse(CountingIterator(parsed.data(), builder.cursor()),
                                        CountingIterator(parsed.data() + parsed.size(), builder.cursor()),
                                        &builder, nlohmann::json::input_format_t::json, true, false);
    // The copy holds whatever the file held, pass phrases included.
    if (replaced) explicit_bzero(replaced->data(), replaced->size());
    if (!ok) {
        if (builder.error.empty()) return Error("invalid JSON");
        if (!place) return Error(builder.error);
        return Error(placedError(builder.error, place(builder.error_offset)));
    }
    return std::move(builder.root);
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned cp = 0;
        size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8SequenceLength(s, i, cp);
        if (len == 0) return false;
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
        unsigned cp = 0;
        size_t len = utf8SequenceLength(s, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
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

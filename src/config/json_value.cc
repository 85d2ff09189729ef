#include "config/json_value.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret_text.h"
#include "common/text.h"
#include "config/preprocess.h"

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

// nlohmann's id of the error "number overflow parsing '<the number as written>'".
constexpr int kNumberOverflow = 406;

// nlohmann's message for a failed parse with every byte of the input it echoes taken out: the token
// it stopped at ("; last read: '<token>'", which may stand in the middle of a pass phrase), the
// number that overflowed, the code of a control character in a string. Its own words and the line
// and column stay; its id in brackets, which says nothing to a user, goes. token is the text the
// parser echoes, as it hands it to the SAX interface.
std::string messageWithoutInput(const nlohmann::detail::exception& ex, const std::string& token) {
    if (ex.id == kNumberOverflow) return "number overflow";
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
        size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    constexpr std::string_view kLastRead = "; last read: '";
    size_t echo = what.find(kLastRead);
    if (echo == std::string_view::npos) return std::string(what);
    // Before the echo stand the parser's words, ending with the lexer's; those about a control
    // character name it by its code, a byte of the string.
    std::string out(what.substr(0, echo));
    constexpr std::string_view kControl = "invalid string: control character";
    if (size_t at = out.find(kControl); at != std::string::npos) {
        out.resize(at + kControl.size());
        out += " must be escaped";
    }
    // After the echo and its closing quote only the parser's words follow ("; expected ..."); if
    // the echo is not the token, nothing after it is known to be theirs, and it is left out.
    std::string_view after = what.substr(echo + kLastRead.size());
    if (after.starts_with(token) && after.substr(token.size()).starts_with('\'')) {
        out += after.substr(token.size() + 1);
    }
    return out;
}

// Where a string's content lies in the text, between its quotes.
struct StringSpan {
    size_t begin;
    size_t end;
};

char unescaped(char e) {
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return e;  // '"', '\\' and '/' stand for themselves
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

// The value of a string of a valid text, from its content: escapes resolved, a surrogate pair as one
// character. Written into room made once on the heap, as a value is never longer than its content.
std::string stringValue(std::string_view content) {
    std::string out = heapString(content.size());
    for (size_t i = 0; i < content.size();) {
        if (content[i] != '\\') {
            out += content[i++];
            continue;
        }
        if (content[i + 1] != 'u') {
            out += unescaped(content[i + 1]);
            i += 2;
            continue;
        }
        long unit = escapedUnit(content, i);
        i += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A valid text has the low half right after the high one.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (escapedUnit(content, i) - 0xDC00);
            i += 6;
        }
        appendUtf8(static_cast<char32_t>(unit), out);
    }
    return out;
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonValue root;
    std::string error;
    size_t error_offset = JsonValue::kNoOffset;  // the byte the parser failed at, in the text as given

    // text is what the parser reads. With spans, the strings' values are taken from source at those
    // places, one span per string in document order, instead of from what the parser read.
    TreeBuilder(std::string_view text, const std::vector<size_t>& grown, std::string_view source = {},
                const std::vector<StringSpan>* spans = nullptr)
        : begin_(text.data()), cursor_(text.data()), grown_(grown), source_(source), spans_(spans) {}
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
    bool string(string_t& s) override { return put(JsonValue::str(valueOf(s))); }
    bool binary(binary_t&) override { return put(JsonValue{}); }
    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool key(string_t& k) override {
        stack_.back()->members.push_back(JsonMember{valueOf(k), JsonValue{}});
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
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        // The position counts the bytes read, the one that failed included.
        error_offset = here(position > 0 ? position - 1 : 0);
        error = messageWithoutInput(ex, last_token);
        return false;
    }

private:
    const char* begin_;
    const char* cursor_;
    const std::vector<size_t>& grown_;
    std::string_view source_;
    const std::vector<StringSpan>* spans_;
    size_t next_span_ = 0;
    std::vector<JsonValue*> stack_;
    bool started_ = false;

    std::string valueOf(string_t& parsed) {
        if (!spans_) return std::move(parsed);
        const StringSpan& at = (*spans_)[next_span_++];
        return stringValue(source_.substr(at.begin, at.end - at.begin));
    }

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

// The parser's buffers keep what it read, and nothing wipes them: it reads this copy of the text, in
// which each string's content is masked (every byte that can stand in a string becomes 'x', every
// valid escape one of the same length that stands for nothing), while spans gets where each
// string's content lies, in document order. Whatever makes a string invalid (a control byte, a
// malformed escape, the end of the text) is kept, so the copy is valid exactly when the text is and
// fails at the same place.
std::string maskStrings(std::string_view s, std::vector<StringSpan>& spans) {
    constexpr std::string_view kShortEscapes = "\"\\/bfnrt";
    std::string out;
    out.reserve(s.size());
    size_t begin = 0;
    bool in_string = false;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (!in_string || c == '"') {
            if (c == '"') {
                if (in_string) spans.push_back(StringSpan{begin, i});
                in_string = !in_string;
                begin = i + 1;
            }
            out += c;
            ++i;
        } else if (c == '\\' && escapedUnit(s, i) >= 0) {
            out += "\\u0000";
            i += 6;
        } else if (c == '\\' && i + 1 < s.size() && kShortEscapes.find(s[i + 1]) != std::string_view::npos) {
            out += "\\n";
            i += 2;
        } else {
            // A backslash left here begins an escape the parser refuses, as it refuses a control byte.
            bool refused = c == '\\' || static_cast<unsigned char>(c) < 0x20;
            out += refused ? c : 'x';
            ++i;
        }
    }
    return out;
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
            auto [cp, len] = decodeUtf8At(s, i);
            if (cp == kInvalidCodePoint) {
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
        wipeString(out);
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

bool runParser(std::string_view text, TreeBuilder& builder) {
    return nlohmann::json::sax_parse(CountingIterator(text.data(), builder.cursor()),
                                     CountingIterator(text.data() + text.size(), builder.cursor()), &builder,
                                     nlohmann::json::input_format_t::json, true, false);
}

}  // namespace

Result<JsonValue> parseJson(const std::string& text, const PlaceFn& place) {
    std::vector<size_t> grown;
    std::optional<std::string> replaced = replaceInvalidText(text, grown);
    std::string_view parsed = replaced ? std::string_view(*replaced) : std::string_view(text);
    std::vector<StringSpan> spans;
    const std::string masked = maskStrings(parsed, spans);
    TreeBuilder builder(masked, grown, parsed, &spans);
    bool ok = runParser(masked, builder);
    if (!ok) {
        // The message quotes what was read where the text fails, so it comes from the text itself;
        // the process gives up on such a text.
        wipeJsonStrings(builder.root);
        TreeBuilder plain(parsed, grown);
        runParser(parsed, plain);
        wipeJsonStrings(plain.root);
        builder.error = plain.error;
        builder.error_offset = plain.error_offset;
    }
    // The copy holds whatever the file held, pass phrases included.
    if (replaced) wipeString(*replaced);
    if (!ok) {
        if (builder.error.empty()) return Error("invalid JSON");
        if (!place) return Error(builder.error);
        SourcePlace at = place(builder.error_offset);
        std::string text = placedError(builder.error, at.file.empty() ? std::string() : placeWords(at));
        return Error(std::move(text), std::move(at));
    }
    return std::move(builder.root);
}

void wipeJsonStrings(JsonValue& v) {
    wipeString(v.text);
    for (JsonValue& item : v.items) wipeJsonStrings(item);
    for (JsonMember& m : v.members) {
        wipeString(m.key);
        wipeJsonStrings(m.value);
    }
}

}  // namespace vextrolan

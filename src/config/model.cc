#include "config/model.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/printf_format.h"
#include "common/secret_text.h"
#include "common/text.h"
#include "config/display_model.h"
#include "config/json_value.h"
#include "config/preprocess.h"

namespace vextrolan {

Config globalConfig;

std::string Tunnel::Name() const {
    return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

namespace {

const char* kindName(JsonValue::Kind k) {
    switch (k) {
        case JsonValue::kNull: return "null";
        case JsonValue::kBool: return "boolean";
        case JsonValue::kInt:
        case JsonValue::kUint:
        case JsonValue::kFloat: return "number";
        case JsonValue::kString: return "string";
        case JsonValue::kArray: return "array";
        case JsonValue::kObject: return "object";
    }
    return "value";
}

// Calls fn on the table's field for a key as written in the document, and says whether there was
// one. Keys are compared here and nowhere else, by Unicode simple case folding: "\u212Aey" (Kelvin
// sign) is "key".
template <typename Table, typename Fn>
bool withField(const Table& table, std::string_view doc_key, Fn&& fn) {
    const std::string folded = foldCase(doc_key);
    return std::apply([&](const auto&... f) { return ((f.key == folded && (fn(f), true)) || ...); }, table);
}

// Where the reader is, as a chain of stack frames; it becomes text only when a key is unknown.
struct Place {
    static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
    const Place* up = nullptr;
    std::string_view key;          // the field's key, or empty for a list element
    std::size_t index = kNoIndex;  // the element's position in its list
};

std::string placeText(const Place& at) {
    if (!at.up) return "";
    std::string text = placeText(*at.up);
    if (at.index != Place::kNoIndex) return text + "[" + std::to_string(at.index) + "]";
    return text.empty() ? std::string(at.key) : text + "." + std::string(at.key);
}

// Wipes every string of a value, for one that a later duplicate key replaces: it may hold pass phrases.
void wipeStrings(std::string& s) { wipeString(s); }
template <typename T>
void wipeStrings(T&) {}
template <typename T>
void wipeStrings(Later<T>& v) {
    if (v.value) wipeStrings(*v.value);
}
template <typename T>
void wipeStrings(OptList<T>& list) {
    if (!list) return;
    for (T& item : *list) wipeStrings(item);
}
template <Record Rec>
void wipeStrings(Rec& r) {
    std::apply([&](const auto&... f) { (wipeStrings(r.*f.member), ...); }, fieldTable<Rec>());
}

// Every error names the table's key; list elements carry their list's key. Strings are moved out of
// the tree, so that the records hold the only copy of a pass phrase.
class Decoder {
public:
    // map, when given, names the line of the file each erring value came from.
    Decoder(const UnknownKeyFn& on_unknown, const SourceMap* map) : on_unknown_(on_unknown), map_(map) {}

    // Null leaves a field as it is, in every overload but the lists'.
    Status decode(JsonValue& v, std::string_view key, std::string& out, const Place&) {
        if (v.kind == JsonValue::kNull) return std::nullopt;
        if (v.kind != JsonValue::kString) return typeError(v, key, "string");
        wipeStrings(out);
        out = std::move(v.text);
        return std::nullopt;
    }

    // Only integers in the signed 64-bit range: no strings, fractions or exponents.
    Status decode(JsonValue& v, std::string_view key, std::int64_t& out, const Place&) {
        if (v.kind == JsonValue::kNull) return std::nullopt;
        if (v.kind == JsonValue::kInt) {
            out = v.integer;
            return std::nullopt;
        }
        if (v.kind == JsonValue::kUint &&
            v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v.unsigned_integer);
            return std::nullopt;
        }
        if (v.kind == JsonValue::kUint) {
            return placed(
                v, "json: cannot decode number into \"" + std::string(key) + "\" (out of the signed 64-bit range)");
        }
        return typeError(v, key, "integer");
    }

    Status decode(JsonValue& v, std::string_view key, bool& out, const Place&) {
        if (v.kind == JsonValue::kNull) return std::nullopt;
        if (v.kind != JsonValue::kBool) return typeError(v, key, "true or false");
        out = v.boolean;
        return std::nullopt;
    }

    // Null leaves a later key as it is, unset unless an earlier duplicate set it.
    template <typename T>
    Status decode(JsonValue& v, std::string_view key, Later<T>& out, const Place& at) {
        if (v.kind == JsonValue::kNull) return std::nullopt;
        T value{};
        if (Status err = decode(v, key, value, at)) return err;
        out.value = std::move(value);
        return std::nullopt;
    }

    // Null makes a list absent; an array replaces it with freshly decoded elements.
    template <typename T>
    Status decode(JsonValue& v, std::string_view key, OptList<T>& out, const Place& at) {
        if (v.kind == JsonValue::kNull) {
            wipeStrings(out);
            out.reset();
            return std::nullopt;
        }
        std::vector<T> list;
        if (Status err = decode(v, key, list, at)) return err;
        out = std::move(list);
        return std::nullopt;
    }

    // A list that is never absent (a later key's, whose null the Later overload has taken).
    template <typename T>
    Status decode(JsonValue& v, std::string_view key, std::vector<T>& out, const Place& at) {
        if (v.kind != JsonValue::kArray) return typeError(v, key, "array");
        std::vector<T> list;
        list.reserve(v.items.size());
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            T element{};
            if (Status err = decode(v.items[i], key, element, Place{&at, {}, i})) return err;
            list.push_back(std::move(element));
        }
        wipeStrings(out);
        out = std::move(list);
        return std::nullopt;
    }

    // Members apply in document order, so a later duplicate wins.
    template <Record Rec>
    Status decode(JsonValue& v, std::string_view key, Rec& out, const Place& at) {
        if (v.kind == JsonValue::kNull) return std::nullopt;
        if (v.kind != JsonValue::kObject) return typeError(v, key, "object");
        for (JsonMember& m : v.members) {
            Status err;
            bool known = withField(fieldTable<Rec>(), m.key, [&](const auto& f) {
                err = decode(m.value, f.key, out.*f.member, Place{&at, f.key});
            });
            if (err) return err;
            if (!known) unknownKey<Rec>(at, m.key);
        }
        return std::nullopt;
    }

private:
    Error placed(const JsonValue& v, std::string text) const {
        SourcePlace at;
        if (map_ && v.offset != JsonValue::kNoOffset) at = map_->placeOf(v.offset);
        if (!at.file.empty()) text += " " + placeWords(at);
        return Error(std::move(text), std::move(at));
    }

    // The key is the table's, as the program spells it; the value is never shown, whatever it is.
    Error typeError(const JsonValue& v, std::string_view key, std::string_view expected) const {
        return placed(v, "json: cannot decode " + std::string(kindName(v.kind)) + " into \"" + std::string(key) +
                             "\" (" + std::string(expected) + " expected)");
    }

    // The one place an unknown key is seen; the reader itself ignores it.
    template <Record Rec>
    void unknownKey(const Place& at, std::string_view key) {
        if (!on_unknown_) return;
        static constexpr auto kKnown = knownKeys<Rec>();
        on_unknown_(placeText(at), key, kKnown);
    }

    const UnknownKeyFn& on_unknown_;
    const SourceMap* map_;
};

// Every field of every record is written, in table order.
struct Encoder {
    // Copies on the heap, so that building the tree moves no bytes of a pass phrase around.
    static JsonValue encode(const std::string& s) { return JsonValue::str(heapCopy(s)); }
    static JsonValue encode(std::int64_t n) { return JsonValue::num(n); }
    static JsonValue encode(bool b) { return JsonValue::flag(b); }

    template <typename T>
    static JsonValue encode(const std::vector<T>& list) {
        JsonValue arr = JsonValue::array();
        arr.items.reserve(list.size());
        for (const T& item : list) arr.items.push_back(encode(item));
        return arr;
    }

    template <typename T>
    static JsonValue encode(const OptList<T>& list) {
        if (!list) return JsonValue{};
        return encode(*list);
    }

    template <typename T>
    static void add(JsonValue& o, std::string_view key, const T& value) {
        o.add(std::string(key), encode(value));
    }
    // Only once set, so that files without the key are written as they always were.
    template <typename T>
    static void add(JsonValue& o, std::string_view key, const Later<T>& value) {
        if (value) o.add(std::string(key), encode(*value));
    }

    template <Record Rec>
    static JsonValue encode(const Rec& r) {
        JsonValue o = JsonValue::object();
        o.members.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(fieldTable<Rec>())>>);
        std::apply([&](const auto&... f) { (add(o, f.key, r.*f.member), ...); }, fieldTable<Rec>());
        return o;
    }
};

// map, when given, tells where each part of the text came from, for the error messages.
template <Record Rec>
Status decodeText(const std::string& text, Rec& out, const UnknownKeyFn& on_unknown, const SourceMap* map = nullptr) {
    PlaceFn place;
    if (map) place = [map](std::size_t offset) { return map->placeOf(offset); };
    // The whole text is validated first, so invalid JSON never fills a record in part.
    Result<JsonValue> tree = parseJson(text, place);
    if (!tree) return tree.error();
    Status err = Decoder(on_unknown, map).decode(*tree, "configuration", out, Place{});
    wipeJsonStrings(*tree);
    return err;
}

// The tree's copies of the strings are wiped once the text is written.
template <Record Rec>
std::string encodeRecord(const Rec& r, const std::string& indent) {
    JsonValue tree = Encoder::encode(r);
    std::string text = writeJson(tree, indent);
    wipeJsonStrings(tree);
    return text;
}

template <Record Rec>
std::optional<ReadFailure> readInto(const std::string& path, Rec& out, const UnknownKeyFn& on_unknown) {
    Result<std::string> text = readWholeFile(path);
    if (!text) return ReadFailure{ReadStep::kRead, text.error()};
    SourceMap map;
    // Both texts hold whatever the file holds, pass phrases included, and die here; the file can
    // always be read again.
    Result<std::string> json = PreprocessJson(*text, path, &map);
    wipeString(*text);
    if (!json) return ReadFailure{ReadStep::kPreprocess, json.error()};
    Status err = decodeText(*json, out, on_unknown, &map);
    wipeString(*json);
    if (err) return ReadFailure{ReadStep::kDecode, std::move(*err)};
    return std::nullopt;
}

}  // namespace

Status decodeJson(const std::string& text, Config& out, const UnknownKeyFn& on_unknown) {
    return decodeText(text, out, on_unknown);
}
Status decodeJson(const std::string& text, DisplayConfig& out, const UnknownKeyFn& on_unknown) {
    return decodeText(text, out, on_unknown);
}

std::string encodeJson(const Config& c, const std::string& indent) { return encodeRecord(c, indent); }
std::string encodeJson(const DisplayConfig& c, const std::string& indent) { return encodeRecord(c, indent); }

std::optional<ReadFailure> readRecordFile(const std::string& path, Config& out, const UnknownKeyFn& on_unknown) {
    return readInto(path, out, on_unknown);
}
std::optional<ReadFailure> readRecordFile(const std::string& path, DisplayConfig& out) {
    return readInto(path, out, {});
}

Status Config::ReadConfigFile(const std::string& path, const UnknownKeyFn& on_unknown) {
    // The loader names a directory as such before trying to read it.
    if (Status err = checkIsFile(path)) return err;
    if (std::optional<ReadFailure> failed = readRecordFile(path, *this, on_unknown)) return std::move(failed->error);
    return std::nullopt;
}

std::string Config::String() const { return encodeJson(*this, "    "); }

}  // namespace vextrolan

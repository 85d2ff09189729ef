// A JSON document tree that keeps object members in document order, duplicates included, and the
// writer that prints one. Reading goes through nlohmann's validating parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vextrolan {

struct JsonMember;

struct JsonValue {
    enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
    Kind kind = kNull;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text;  // a string's value, or a float's text as written
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // in document order, duplicates kept
    // Where parseJson found the value in its text: a container's opening bracket, any other value's
    // last byte. Errors about the value name the line from it.
    std::size_t offset = kNoOffset;

    static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

    static JsonValue str(std::string s);
    static JsonValue num(std::int64_t n);
    static JsonValue flag(bool b);
    static JsonValue array();
    static JsonValue object();
    void add(std::string key, JsonValue value);
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline JsonValue JsonValue::str(std::string s) {
    JsonValue v;
    v.kind = kString;
    v.text = std::move(s);
    return v;
}
inline JsonValue JsonValue::num(std::int64_t n) {
    JsonValue v;
    v.kind = kInt;
    v.integer = n;
    return v;
}
inline JsonValue JsonValue::flag(bool b) {
    JsonValue v;
    v.kind = kBool;
    v.boolean = b;
    return v;
}
inline JsonValue JsonValue::array() {
    JsonValue v;
    v.kind = kArray;
    return v;
}
inline JsonValue JsonValue::object() {
    JsonValue v;
    v.kind = kObject;
    return v;
}

inline void JsonValue::add(std::string key, JsonValue value) {
    members.push_back(JsonMember{std::move(key), std::move(value)});
}

// Says which line of which file an offset of the text came from; an empty place when it cannot.
using PlaceFn = std::function<SourcePlace(std::size_t offset)>;

// Parses a whole JSON text; nothing is returned for a text that is not valid JSON. Without place,
// an error gives the parser's line and column of the text itself; with it, the place it names, in
// its words and as the error's own place. An error never quotes the text: what it stopped at may
// be a pass phrase. The parser never sees the strings of a valid text; the tree's strings are kept
// on the heap, so that moving them leaves no copy behind, and are the only copies.
Result<JsonValue> parseJson(const std::string& text, const PlaceFn& place = {});

// Wipes every string of the tree, keys included; for a tree that held pass phrases, before it dies.
void wipeJsonStrings(JsonValue& v);

// Prints the tree: with an empty indent in compact form, otherwise one member or element per line,
// indented per level, with a blank after each key's colon. Strings are escaped as JSON requires,
// and also "&", "<", ">", U+2028 and U+2029; bytes that are not UTF-8 become U+FFFD.
std::string writeJson(const JsonValue& value, const std::string& indent);

// Whether the text is valid UTF-8, which is what the writer writes unchanged and the reader reads
// back as it was; any other byte becomes U+FFFD on the way.
bool isValidUtf8(std::string_view s);

// The string escaping of writeJson, quotes included.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vextrolan

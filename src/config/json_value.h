// A JSON document tree that keeps object members in document order, duplicates included, and the
// writer that prints one. Reading goes through nlohmann's validating parser.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vextrolan {

struct JsonValue {
    enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
    Kind kind = kNull;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text;  // a string's value, or a float's text as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    static JsonValue str(std::string s) {
        JsonValue v;
        v.kind = kString;
        v.text = std::move(s);
        return v;
    }
    static JsonValue num(std::int64_t n) {
        JsonValue v;
        v.kind = kInt;
        v.integer = n;
        return v;
    }
    static JsonValue flag(bool b) {
        JsonValue v;
        v.kind = kBool;
        v.boolean = b;
        return v;
    }
    static JsonValue array() {
        JsonValue v;
        v.kind = kArray;
        return v;
    }
    static JsonValue object() {
        JsonValue v;
        v.kind = kObject;
        return v;
    }
    void add(std::string key, JsonValue value) { members.emplace_back(std::move(key), std::move(value)); }
};

// Parses a whole JSON text; nothing is returned for a text that is not valid JSON.
Result<JsonValue> parseJson(const std::string& text);

// Prints the tree: with an empty indent in compact form, otherwise one member or element per line,
// indented per level, with a blank after each key's colon. Strings are escaped as JSON requires,
// and also "&", "<", ">", U+2028 and U+2029; bytes that are not UTF-8 become U+FFFD.
std::string writeJson(const JsonValue& value, const std::string& indent);

// The string escaping of writeJson, quotes included.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vextrolan

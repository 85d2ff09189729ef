#include "config/model.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "common/files.h"
#include "common/printf_format.h"
#include "common/text.h"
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

Error typeError(const JsonValue& v, std::string_view key, std::string_view expected) {
    std::string what = v.kind == JsonValue::kFloat ? "number " + v.text : kindName(v.kind);
    return Error("json: cannot decode " + what + " into \"" + std::string(key) + "\" (" +
                 std::string(expected) + " expected)");
}

// Null leaves a field as it is, in every decoder below.
Status decodeField(const JsonValue& v, std::string_view key, std::string& out) {
    if (v.kind == JsonValue::kNull) return std::nullopt;
    if (v.kind != JsonValue::kString) return typeError(v, key, "string");
    out = v.text;
    return std::nullopt;
}

// Only integers in the signed 64-bit range: no strings, fractions or exponents.
Status decodeField(const JsonValue& v, std::string_view key, std::int64_t& out) {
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
        return Error("json: cannot decode number " + std::to_string(v.unsigned_integer) + " into \"" +
                     std::string(key) + "\" (out of the signed 64-bit range)");
    }
    return typeError(v, key, "integer");
}

Status decodeField(const JsonValue& v, std::string_view key, bool& out) {
    if (v.kind == JsonValue::kNull) return std::nullopt;
    if (v.kind != JsonValue::kBool) return typeError(v, key, "true or false");
    out = v.boolean;
    return std::nullopt;
}

template <typename Rec>
Status decodeField(const JsonValue& v, std::string_view key, Rec& out);

// Null makes a list absent; an array replaces it with freshly decoded elements.
template <typename T>
Status decodeField(const JsonValue& v, std::string_view key, OptList<T>& out) {
    if (v.kind == JsonValue::kNull) {
        out.reset();
        return std::nullopt;
    }
    if (v.kind != JsonValue::kArray) return typeError(v, key, "array");
    std::vector<T> list;
    list.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
        T element{};
        if (Status err = decodeField(item, key, element)) return err;
        list.push_back(std::move(element));
    }
    out = std::move(list);
    return std::nullopt;
}

// Members apply in document order, keys compared without case; keys the record lacks are ignored.
using MemberFn = std::function<Status(const std::string& key, const JsonValue& value)>;
Status decodeObject(const JsonValue& v, std::string_view key, const MemberFn& member) {
    if (v.kind == JsonValue::kNull) return std::nullopt;
    if (v.kind != JsonValue::kObject) return typeError(v, key, "object");
    for (const auto& [name, value] : v.members) {
        if (Status err = member(lowerAscii(name), value)) return err;
    }
    return std::nullopt;
}

#define VEXTROLAN_FIELD(json_key, field) \
    if (k == json_key) return decodeField(value, json_key, r.field)

template <typename Pair>
Status decodeCertKeyPair(const JsonValue& v, std::string_view key, Pair& r) {
    return decodeObject(v, key, [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("cert", CertFile);
        VEXTROLAN_FIELD("key", KeyFile);
        if constexpr (requires { r.CertPem; }) {
            VEXTROLAN_FIELD("cert_pem", CertPem);
            VEXTROLAN_FIELD("key_pem", KeyPem);
        }
        VEXTROLAN_FIELD("passphrase", Passphrase);
        return std::nullopt;
    });
}

Status decodeCertItem(const JsonValue& v, std::string_view key, CertItem& r) {
    return decodeObject(v, key, [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("cert", CertFile);
        VEXTROLAN_FIELD("cert_pem", CertPem);
        return std::nullopt;
    });
}

template <typename Listen>
Status decodeListen(const JsonValue& v, std::string_view key, Listen& r) {
    return decodeObject(v, key, [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("address", Addr);
        VEXTROLAN_FIELD("port", Port);
        VEXTROLAN_FIELD("certs", Certs);
        VEXTROLAN_FIELD("client-auth", ClientAuth);
        VEXTROLAN_FIELD("client-verify", ClientVerify);
        VEXTROLAN_FIELD("ca", CACerts);
        if constexpr (requires { r.CADatas; }) {
            VEXTROLAN_FIELD("ca_pem", CADatas);
        }
        VEXTROLAN_FIELD("custom", Custom);
        return std::nullopt;
    });
}

template <typename Connect>
Status decodeConnect(const JsonValue& v, std::string_view key, Connect& r) {
    return decodeObject(v, key, [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("address", Addr);
        VEXTROLAN_FIELD("port", Port);
        VEXTROLAN_FIELD("timeout", Timeout);
        VEXTROLAN_FIELD("tls", ConnectTLS);
        VEXTROLAN_FIELD("server-name", ServerName);
        VEXTROLAN_FIELD("certs", Certs);
        VEXTROLAN_FIELD("server-verify", ServerVerify);
        VEXTROLAN_FIELD("ca", CACerts);
        if constexpr (requires { r.CADatas; }) {
            VEXTROLAN_FIELD("ca_pem", CADatas);
        }
        VEXTROLAN_FIELD("custom", Custom);
        return std::nullopt;
    });
}

template <typename TunnelRec>
Status decodeTunnel(const JsonValue& v, std::string_view key, TunnelRec& r) {
    return decodeObject(v, key, [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("listen", Listen);
        VEXTROLAN_FIELD("connect", Connect);
        return std::nullopt;
    });
}

template <typename ConfigRec>
Status decodeConfig(const JsonValue& v, ConfigRec& r) {
    return decodeObject(v, "configuration", [&r](const std::string& k, const JsonValue& value) -> Status {
        VEXTROLAN_FIELD("user", User);
        VEXTROLAN_FIELD("group", Group);
        VEXTROLAN_FIELD("tunnels", Tunnels);
        return std::nullopt;
    });
}

#undef VEXTROLAN_FIELD

template <typename Rec>
Status decodeField(const JsonValue& v, std::string_view key, Rec& out) {
    if constexpr (requires { out.KeyFile; }) {
        return decodeCertKeyPair(v, key, out);
    } else if constexpr (std::is_same_v<Rec, CertItem>) {
        return decodeCertItem(v, key, out);
    } else if constexpr (requires { out.ClientAuth; }) {
        return decodeListen(v, key, out);
    } else if constexpr (requires { out.ServerVerify; }) {
        return decodeConnect(v, key, out);
    } else {
        return decodeTunnel(v, key, out);
    }
}

// --- writing ---

JsonValue toJson(const std::string& s) { return JsonValue::str(s); }
JsonValue toJson(std::int64_t n) { return JsonValue::num(n); }
JsonValue toJson(bool b) { return JsonValue::flag(b); }

template <typename Rec>
JsonValue toJson(const Rec& r);

template <typename T>
JsonValue toJson(const OptList<T>& list) {
    if (!list) return JsonValue{};
    JsonValue arr = JsonValue::array();
    arr.items.reserve(list->size());
    for (const T& item : *list) arr.items.push_back(toJson(item));
    return arr;
}

template <typename Rec>
JsonValue toJson(const Rec& r) {
    JsonValue o = JsonValue::object();
    if constexpr (requires { r.KeyFile; }) {
        o.add("cert", toJson(r.CertFile));
        o.add("key", toJson(r.KeyFile));
        if constexpr (requires { r.CertPem; }) {
            o.add("cert_pem", toJson(r.CertPem));
            o.add("key_pem", toJson(r.KeyPem));
        }
        o.add("passphrase", toJson(r.Passphrase));
    } else if constexpr (std::is_same_v<Rec, CertItem>) {
        o.add("cert", toJson(r.CertFile));
        o.add("cert_pem", toJson(r.CertPem));
    } else if constexpr (requires { r.ClientAuth; }) {
        o.add("address", toJson(r.Addr));
        o.add("port", toJson(r.Port));
        o.add("certs", toJson(r.Certs));
        o.add("client-auth", toJson(r.ClientAuth));
        o.add("client-verify", toJson(r.ClientVerify));
        o.add("ca", toJson(r.CACerts));
        if constexpr (requires { r.CADatas; }) o.add("ca_pem", toJson(r.CADatas));
        o.add("custom", toJson(r.Custom));
    } else if constexpr (requires { r.ServerVerify; }) {
        o.add("address", toJson(r.Addr));
        o.add("port", toJson(r.Port));
        o.add("timeout", toJson(r.Timeout));
        o.add("tls", toJson(r.ConnectTLS));
        o.add("server-name", toJson(r.ServerName));
        o.add("certs", toJson(r.Certs));
        o.add("server-verify", toJson(r.ServerVerify));
        o.add("ca", toJson(r.CACerts));
        if constexpr (requires { r.CADatas; }) o.add("ca_pem", toJson(r.CADatas));
        o.add("custom", toJson(r.Custom));
    } else if constexpr (requires { r.Listen; }) {
        o.add("listen", toJson(r.Listen));
        o.add("connect", toJson(r.Connect));
    } else {
        o.add("user", toJson(r.User));
        o.add("group", toJson(r.Group));
        o.add("tunnels", toJson(r.Tunnels));
    }
    return o;
}

template <typename ConfigRec>
Status decodeText(const std::string& text, ConfigRec& out) {
    // The whole text is validated first, so invalid JSON never fills a record in part.
    Result<JsonValue> tree = parseJson(text);
    if (!tree) return tree.error();
    return decodeConfig(*tree, out);
}

}  // namespace

Status decodeJson(const std::string& text, Config& out) { return decodeText(text, out); }
Status decodeJson(const std::string& text, DisplayConfig& out) { return decodeText(text, out); }

std::string encodeJson(const Config& c, const std::string& indent) { return writeJson(toJson(c), indent); }
std::string encodeJson(const DisplayConfig& c, const std::string& indent) {
    return writeJson(toJson(c), indent);
}

Status Config::ReadConfigFile(const std::string& path) {
    if (Status err = checkIsFile(path)) return err;
    Result<std::string> text = readWholeFile(path);
    if (!text) return text.error();
    Result<std::string> json = PreprocessJson(*text, path);
    if (!json) return json.error();
    return decodeJson(*json, *this);
}

std::string Config::String() const { return encodeJson(*this, "    "); }

}  // namespace vextrolan

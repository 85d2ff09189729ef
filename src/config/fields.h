// Field tables: each configuration record lists its JSON keys once, in writing order, through a
// `fieldsOf(const Rec*)` function found by argument-dependent lookup. The one reader and the one
// writer in model.cc walk these tables; nothing else names a key.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace vextrolan {

// One JSON key and the member it fills. Keys are written in lower case, as the writer prints them.
template <typename Rec, typename T>
struct Field {
    std::string_view key;
    T Rec::*member;
};

template <typename Rec, typename T>
constexpr Field<Rec, T> field(std::string_view key, T Rec::*member) {
    return Field<Rec, T>{key, member};
}

// A record is anything with a field table; the reader and writer treat every other type as a value.
template <typename Rec>
concept Record = requires(const Rec* r) {
    fieldsOf(r);
};

template <Record Rec>
constexpr auto fieldTable() {
    return fieldsOf(static_cast<const Rec*>(nullptr));
}

// The record's keys in table order, e.g. for naming the key an unknown one was probably meant to be.
template <Record Rec>
constexpr auto knownKeys() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      fieldTable<Rec>());
}

}  // namespace vextrolan

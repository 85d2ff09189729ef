#include "common/secret_text.h"

#include <string.h>

#include <algorithm>

namespace vextrolan {

void wipeString(std::string& s) {
    // Bytes past the size may still hold what a longer text left there.
    s.resize(s.capacity());
    explicit_bzero(s.data(), s.size());
    s.clear();
}

void appendWiping(std::string& s, std::string_view piece) {
    if (piece.size() > s.capacity() - s.size()) {
        std::string bigger;
        bigger.reserve(std::max(2 * s.capacity(), s.size() + piece.size()));
        bigger.append(s);
        wipeString(s);
        s.swap(bigger);
    }
    s.append(piece);
}

std::string heapString(std::size_t n) {
    // No string keeps as many bytes as its own size inside itself.
    std::string s;
    s.reserve(std::max(n, sizeof(std::string)));
    return s;
}

std::string heapCopy(std::string_view s) {
    std::string copy = heapString(s.size());
    copy.append(s);
    return copy;
}

}  // namespace vextrolan

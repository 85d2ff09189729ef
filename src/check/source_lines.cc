#include "check/source_lines.h"

#include <algorithm>
#include <charconv>

#include "common/files.h"
#include "common/paths.h"
#include "common/secret_text.h"
#include "common/text.h"

namespace vextrolan {

namespace {

// Deeper than any sane layout, and a bound on a cycle the reader would have refused anyway.
constexpr int kDeepestInclude = 16;

// Whether the needle stands at pos and, for a key, is followed by blanks and a ':'.
bool matchesAt(std::string_view hay, std::size_t pos, std::string_view needle, bool as_key) {
    if (hay.substr(pos, needle.size()) != needle) return false;
    if (!as_key) return true;
    // The colon has to stand on the same line as the key; '\r' counts as a blank because lines
    // keep theirs.
    std::size_t after = hay.find_first_not_of(" \t\r", pos + needle.size());
    return after != std::string_view::npos && hay[after] == ':';
}

// Goes on past hits that are not keys: in `"name": "listen", "listen": {` the first "listen" is
// followed by a comma and the second one matches.
bool holds(std::string_view hay, std::string_view needle, bool as_key) {
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) {
        if (matchesAt(hay, pos, needle, as_key)) return true;
    }
    return false;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

SourceLines SourceLines::read(const std::string& top_file, std::size_t tunnels) {
    SourceLines s;
    s.top_file_ = top_file;
    s.add(top_file, 0);
    s.listen_ = s.keyLines("listen");
    s.connect_ = s.keyLines("connect");
    // Both lists are kept or neither, so the other methods may check the size of one for both.
    // With 2 tunnels and "listen" found as a key on 3 lines, no index could be matched to a tunnel
    // with certainty.
    if (s.listen_.size() != tunnels || s.connect_.size() != tunnels) {
        s.listen_.clear();
        s.connect_.clear();
    }
    return s;
}

SourceLines& SourceLines::operator=(SourceLines&& other) noexcept {
    if (this != &other) {
        // The old lines must be wiped before the move, which would otherwise free their buffers
        // with the text still in them. The self-check keeps an object from wiping its own lines.
        wipe();
        top_file_ = std::move(other.top_file_);
        lines_ = std::move(other.lines_);
        listen_ = std::move(other.listen_);
        connect_ = std::move(other.connect_);
    }
    return *this;
}

SourceLines::~SourceLines() { wipe(); }

void SourceLines::wipe() {
    for (Line& l : lines_) {
        wipeString(l.folded);
        wipeString(l.text);
    }
    lines_.clear();
}

// Recursing at the include line puts the included lines between those before and after it, which
// the ranges in rangeOf() rely on.
void SourceLines::add(const std::string& file, int depth) {
    if (depth > kDeepestInclude) return;
    Result<std::string> text = readWholeFile(file);
    if (!text) return;
    // Wipes the whole file text on leaving the function, by an exception too; the list below holds
    // copies of its own.
    struct Wiped {
        std::string& s;
        ~Wiped() { wipeString(s); }
    } wiped{*text};
    std::string_view all = *text;
    int number = 0;
    // pos may equal the size, which gives the empty line after a final newline; a last line
    // without one sets pos past the size and ends the loop. "a\nb" is read at 0 and 2, then pos is
    // 4.
    for (std::size_t pos = 0; pos <= all.size();) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
        // Counted before comments and includes are skipped, so the numbers agree with the file as
        // written.
        ++number;
        std::string_view t = trimUnicodeSpace(line);
        if (t.starts_with("#") || t.starts_with("//")) continue;
        if (t.starts_with("%")) {
            // The include rule of the preprocessor: trailing '/' ignored, relative to this file.
            std::string name(t.substr(1));
            while (!name.empty() && name.back() == '/') name.pop_back();
            if (name.empty() || name.front() != '/') name = joinPath(dirName(file), name);
            add(name, depth + 1);
            continue;
        }
        // On the heap, so that the list's growth moves the buffers rather than copying short texts.
        std::string folded = lowerAscii(line);
        lines_.push_back(Line{file, number, heapCopy(folded), heapCopy(line)});
        wipeString(folded);
    }
}

// Compares with the folded text, so key must be given in lower case. A line holding the key twice
// is listed once.
std::vector<std::size_t> SourceLines::keyLines(std::string_view key) const {
    const std::string needle = jsonQuoted(key);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (holds(lines_[i].folded, needle, true)) out.push_back(i);
    }
    return out;
}

SourcePlace SourceLines::placeOf(std::size_t index) const { return {lines_[index].file, lines_[index].number}; }

SourcePlace SourceLines::side(std::size_t tunnel, std::string_view side_key) const {
    // Any side other than "connect", the empty one included, gets the "listen" line.
    const std::vector<std::size_t>& keys = side_key == "connect" ? connect_ : listen_;
    if (tunnel >= keys.size()) return {top_file_, 0};
    return placeOf(keys[tunnel]);
}

// The range is half-open, and min and max allow either side to come first. With "listen" at 2 and
// 10, "connect" at 5 and 14 and 20 lines, tunnel 0 from "listen" is 2 to 10, and tunnel 1 without
// a side is 6 to 20. Two tunnels starting on one line leave the first an empty range, hence false.
bool SourceLines::rangeOf(std::size_t tunnel, std::string_view side_key, Range& out) const {
    if (tunnel >= listen_.size()) return false;
    if (side_key == "listen") {
        out.begin = listen_[tunnel];
    } else if (side_key == "connect") {
        out.begin = connect_[tunnel];
    } else {
        out.begin = tunnel == 0 ? 0 : std::max(listen_[tunnel - 1], connect_[tunnel - 1]) + 1;
    }
    out.end = tunnel + 1 < listen_.size() ? std::min(listen_[tunnel + 1], connect_[tunnel + 1]) : lines_.size();
    return out.begin < out.end;
}

SourcePlace SourceLines::firstIn(Range range, std::string_view needle, bool folded, bool as_key) const {
    for (std::size_t i = range.begin; i < range.end; ++i) {
        if (holds(folded ? lines_[i].folded : lines_[i].text, needle, as_key)) return placeOf(i);
    }
    return {};
}

SourcePlace SourceLines::stringInSide(std::size_t tunnel, std::string_view side_key, std::string_view text) const {
    Range range;
    if (!rangeOf(tunnel, side_key, range)) return side(tunnel, side_key);
    // Searches the text as written, since file names differ by case, and accepts it whether or not
    // a colon follows.
    SourcePlace found = firstIn(range, jsonQuoted(text), false, false);
    return found.file.empty() ? side(tunnel, side_key) : found;
}

SourcePlace SourceLines::keyAt(std::string_view place, std::string_view key) const {
    const std::string needle = lowerAscii(jsonQuoted(key));
    if (!place.starts_with("tunnels[")) {
        SourcePlace found = firstIn(Range{0, lines_.size()}, needle, true, true);
        return found.file.empty() ? SourcePlace{top_file_, 0} : found;
    }
    // For "tunnels[1].listen.certs[0]" the number read is 1 and the rest, from after the bracket,
    // is ".listen.certs[0]". Only the side is taken from it; the index into certs does not narrow
    // the search.
    std::size_t tunnel = 0;
    std::string_view rest = place.substr(8);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), tunnel);
    // end is compared with the end of the text before it is dereferenced, as the place may stop
    // right after the digits.
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != ']') return {top_file_, 0};
    rest = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
    std::string_view side_key;
    if (rest.starts_with(".listen")) side_key = "listen";
    if (rest.starts_with(".connect")) side_key = "connect";
    Range range;
    if (!rangeOf(tunnel, side_key, range)) return {top_file_, 0};
    SourcePlace found = firstIn(range, needle, true, true);
    return found.file.empty() ? (side_key.empty() ? SourcePlace{top_file_, 0} : side(tunnel, side_key)) : found;
}

}  // namespace vextrolan

/*
 * Lays out indented JSON text for a terminal one line at a time, without parsing it. layout
 * classifies each line by its text and carries two things from line to line: whether it is inside
 * an array, and the column where the latest keyed value began. Values go through emitValue, which
 * picks a colour and wraps or breaks strings, and the pieces collect in a Painter. ColorJSON and
 * PlainJSON differ only in the Painter's colour switch and a final blank line.
 */
#include "console/json_layout.h"

#include <cstdint>
#include <vector>

#include "common/text.h"

namespace vextrolan {

namespace {

// SGR parameters, which open() puts between ESC[ and m; "38;5;N" selects entry N of the 256-colour
// palette.
constexpr std::string_view kComment = "37";
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kDefaultKey = "34";
constexpr std::string_view kPunct = "31;1";
constexpr std::string_view kBool = "32";
constexpr std::string_view kNull = "38;5;209";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";

std::string_view trimBlanks(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The output pieces; without colour each is its bare text, so both layouts share every rule.
class Painter {
public:
    // The key colour is kept as a view, so the caller's string must outlive the Painter.
    Painter(bool colour, std::string_view key_colour)
        : colour_(colour), key_colour_(key_colour.empty() ? kDefaultKey : key_colour) {}

    void piece(std::string_view code, std::string_view text) {
        open(code);
        out_ += text;
        close();
    }
    void linePiece(std::string_view code, std::string_view text) {
        piece(code, text);
        out_ += '\n';
    }
    // Two stretches with one reset at the end.
    void doublePiece(std::string_view code1, std::string_view text1, std::string_view code2, std::string_view text2) {
        // The second code is added to the first without a reset, so an attribute such as the bold
        // in "35;1" carries over unless the second code changes it.
        open(code1);
        out_ += text1;
        open(code2);
        out_ += text2;
        close();
    }
    void doubleLinePiece(std::string_view code1, std::string_view text1, std::string_view code2,
                         std::string_view text2) {
        doublePiece(code1, text1, code2, text2);
        out_ += '\n';
    }
    std::string_view keyColour() const { return key_colour_; }
    bool colour() const { return colour_; }
    std::string& out() { return out_; }

private:
    void open(std::string_view code) {
        if (!colour_) return;
        out_ += "\x1b[";
        out_ += code;
        out_ += 'm';
    }
    void close() {
        if (colour_) out_ += "\x1b[0m";
    }

    bool colour_;
    std::string_view key_colour_;
    std::string out_;
};

// A value and the comma that followed it; line is the whole input line the value stands in.
void emitValue(Painter& p, std::string_view line, std::string_view v, std::string_view comma, int key_column,
               int width) {
    if (v == "true" || v == "false") {
        p.piece(kBool, v);
    } else if (v == "null") {
        // The checks for true, false and null compare the whole value, so an indented array
        // element such as "  true" falls through to kOther.
        p.piece(kNull, v);
    } else if (trimBlanks(v).starts_with("\"")) {
        if (v.find("\\n") == std::string_view::npos) {
            p.piece(kString, multiLines(decodeEscapeText(v), key_column, width, ""));
        } else {
            // Escaped line breaks become real ones, continued one column right of the opening quote.
            size_t quote_at = line.find(trimAsciiSpace(v));
            // With the opening quote at column 12, the following parts get 13 blanks and line up
            // with the first character inside the quotes. These parts are not wrapped to the
            // width.
            std::string indent(quote_at + 1, ' ');
            std::vector<std::string_view> parts = splitOn(v, "\\n");
            for (size_t k = 0; k < parts.size(); ++k) {
                std::string text = k == 0 ? decodeEscapeText(parts[k]) : indent + decodeEscapeText(parts[k]);
                if (k + 1 < parts.size()) {
                    p.linePiece(kString, text);
                } else {
                    p.piece(kString, text);
                }
            }
        }
    } else if (v == "[]" || v == "{}" || trimAsciiSpace(v) == "{") {
        p.piece(kBracket, v);
    } else {
        p.piece(kOther, v);
    }
    // Runs with an empty comma as well, because this call is what ends the value's last line.
    p.linePiece(kPunct, comma);
}

std::string layout(std::string_view text, bool colour, std::string_view key_colour, int width) {
    Painter p(colour, key_colour);
    bool array_mode = false;
    int key_column = 0;
    for (std::string_view line : splitOn(text, "\n")) {
        std::string_view t = trimBlanks(line);
        if (!array_mode) {
            if (t.starts_with("//") || t.starts_with("#")) {
                p.linePiece(kComment, line);
                continue;
            }
            if (t == "{" || t == "[" || t == "}" || t == "]") {
                p.linePiece(kBracket, line);
                continue;
            }
            if (t == "]," || t == "},") {
                p.doubleLinePiece(kBracket, line.substr(0, line.size() - 1), kPunct, ",");
                continue;
            }
        }

        std::string_view value = line;
        if (array_mode) {
            // Every line of an array is an element, however it looks; the last one has no comma.
            if (!line.empty() && line.back() == ',') {
                emitValue(p, line, line.substr(0, line.size() - 1), ",", key_column, width);
            } else {
                // An element without a comma ends array mode. That covers the last element and
                // also an opening "{", whose members are then handled as ordinary keyed lines.
                array_mode = false;
                emitValue(p, line, line, "", key_column, width);
            }
            continue;
        }
        // The first ": " separates key from value, so a later one inside the value stays in it.
        // Array elements never get here, which keeps a string like "a: b" in one piece.
        size_t sep = line.find(": ");
        if (sep != std::string_view::npos) {
            std::string_view key = line.substr(0, sep);
            value = line.substr(sep + 2);
            p.doublePiece(p.keyColour(), key, kPunct, ": ");
            // The key still includes the line's indentation, so this is the zero-based column of
            // the value: 4 blanks, a 6-character key and ": " give 12. Elements of an array opened
            // on this line are wrapped with the same column.
            key_column = static_cast<int>(key.size()) + 2;
            if (value == "{" || value == "[") {
                p.linePiece(kBracket, value);
                array_mode = value == "[";
                continue;
            }
        }
        if (!value.empty() && value.back() == ',') {
            emitValue(p, line, value.substr(0, value.size() - 1), ",", key_column, width);
        } else {
            emitValue(p, line, value, "", key_column, width);
        }
    }
    if (colour) p.out() += '\n';
    return std::move(p.out());
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view key_colour, int width) {
    return layout(text, true, key_colour, width);
}

std::string PlainJSON(std::string_view text, int width) { return layout(text, false, {}, width); }

std::string multiLines(std::string_view text, int key_column, int width, std::string_view marker) {
    if (width == 0) return std::string(text);
    // 64-bit arithmetic keeps the subtractions below from overflowing for extreme int arguments.
    std::int64_t w = width, k = key_column;
    std::int64_t half = w / 2;
    // Continuation lines start under the value, but no further right than half the width, so a
    // long key still leaves room. With width 40 and column 12, the first line takes 26 characters
    // and later ones 25 after 13 blanks; both leave two places for the blank and a one-character
    // marker.
    std::int64_t indent_col = k < half ? k : half;
    std::int64_t first_room = w - k - 2;
    std::int64_t room = w - indent_col - 3;
    // Too narrow for the column: wrapping could not make progress, so the text stays whole.
    if (first_room < 0 || room < 1 || indent_col < 0) return std::string(text);

    std::string indent(static_cast<size_t>(indent_col + 1), ' ');
    std::string line_end = " " + std::string(marker) + "\n";
    std::vector<std::string_view> pieces = splitOn(text, "\n");
    std::string out;
    bool first_chunk = true;
    for (size_t n = 0; n < pieces.size(); ++n) {
        std::string piece(pieces[n]);
        // A real line break is shown as the two characters \n, and the output line ends after it
        // as well.
        if (n + 1 < pieces.size()) piece += "\\n";
        std::string_view rest(piece);
        // The body runs at least once, so an empty piece after a final line break still gets its
        // indent. first_room may be 0: the first pass then takes nothing and the text starts on
        // the next line.
        do {
            size_t take = static_cast<size_t>(first_chunk ? first_room : room);
            if (!first_chunk) out += indent;
            first_chunk = false;
            out += rest.substr(0, take);
            rest.remove_prefix(rest.size() < take ? rest.size() : take);
            if (!rest.empty()) out += line_end;
        } while (!rest.empty());
        if (n + 1 < pieces.size()) out += line_end;
    }
    return out;
}

std::string decodeEscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Fewer than six characters left cannot be one of these escapes. Other escapes, such as
        // \", are copied as written.
        if (text[i] == '\\' && text.substr(i, 6).size() == 6) {
            std::string_view esc = text.substr(i, 6);
            char c = esc == "\\u0026" ? '&' : esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '\0';
            if (c != '\0') {
                out += c;
                i += 6;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace vextrolan

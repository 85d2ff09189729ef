#include "config/preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/printf_format.h"
#include "common/secret_text.h"
#include "common/text.h"
#include "config/delimiter_check.h"

namespace vextrolan {

namespace {

// Trailing line-end characters go, so CR LF files read like LF files.
std::string_view trimLineEnd(std::string_view s) {
    size_t e = s.find_last_not_of("\n \r\t");
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where the text of a continued value begins on its following lines: right after the third quote
// for a "key": "value line, else right after the first quote (a list element).
size_t continuationColumn(std::string_view first) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (pieces.size() < 3) {
        size_t quote = first.find('"', start);
        if (quote == std::string_view::npos) break;
        pieces.push_back(first.substr(start, quote - start));
        start = quote + 1;
    }
    pieces.push_back(first.substr(start));
    if (pieces.size() == 4 && (pieces[3].empty() || pieces[3].back() != '\\')) {
        return pieces[0].size() + pieces[1].size() + pieces[2].size() + 3;
    }
    return pieces[0].size() + 1;
}

// The bytes from the column on; a line too short for the column adds nothing.
std::string_view fromColumn(std::string_view line, size_t column) {
    return column < line.size() ? line.substr(column) : std::string_view();
}

// A file's identity, so that an include cycle is caught whatever path spells the file; a name that
// the system cannot stat (files served from elsewhere) stands for itself.
std::string fileKey(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return "name:" + name;
    return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class Preprocessor {
public:
    // The top file counts as open too, so a file that includes itself is stopped at once.
    Preprocessor(const std::string& top, SourceMap* map) : map_(map) { open_files_.push_back(fileKey(top)); }

    // base: where this file's text will begin in the whole joined text, for the map.
    Result<std::string> run(std::string_view text, const std::string& filename, size_t base) {
        // Room for all of this file's text up front, and grown only by wiping: the text may hold pass
        // phrases, and a buffer left behind by growing would keep them in freed memory.
        std::string out = heapString(text.size());
        std::uint32_t file = map_ ? map_->addFile(filename) : 0;
        auto append = [&](std::string_view piece, int line) {
            if (map_ && !piece.empty()) map_->addPiece(base + out.size(), file, line);
            appendWiping(out, piece);
        };
        long column = -1;  // -1 while no continued value is open
        int line_no = 0;
        size_t pos = 0;
        for (bool last_line = false; !last_line;) {
            size_t nl = text.find('\n', pos);
            last_line = nl == std::string_view::npos;
            std::string_view line = text.substr(pos, last_line ? std::string_view::npos : nl - pos);
            pos = nl + 1;
            ++line_no;

            std::string_view t = trimUnicodeSpace(line);
            std::string_view r = trimLineEnd(line);
            bool open = column >= 0;

            if (!open && (t.starts_with("#") || t.starts_with("//"))) continue;
            if (!open && t.starts_with("%")) {
                Result<std::string> included = include(r, filename, line_no, base + out.size());
                if (!included) return included.error();
                appendWiping(out, *included);
                wipeString(*included);
                continue;
            }

            bool continued = t.size() >= 2 && endsWith(t, " \\");
            if (!continued) {
                if (open) {
                    append(fromColumn(r, static_cast<size_t>(column)), line_no);
                    column = -1;
                } else {
                    if (Status err = checkJsonError(out, r, filename, line_no)) return *err;
                    append(r, line_no);
                }
                continue;
            }
            std::string_view r2 = endsWith(r, " \\") ? r.substr(0, r.size() - 2) : r;
            std::string_view piece = r2;
            if (open) {
                piece = fromColumn(r2, static_cast<size_t>(column));
            } else {
                column = static_cast<long>(continuationColumn(r2));
            }
            if (Status err = checkJsonError(out, piece, filename, line_no)) return *err;
            append(piece, line_no);
        }
        return out;
    }

private:
    Result<std::string> include(std::string_view r, const std::string& including, int line_no, size_t base) {
        std::string name(trimUnicodeSpace(r).substr(1));
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || name.front() != '/') name = joinPath(dirName(including), name);

        // The stat error goes back unchanged, so a missing include still reads as a missing file.
        if (Status err = checkIsFile(name)) return *err;
        std::string key = fileKey(name);
        for (const std::string& open_key : open_files_) {
            if (open_key == key) {
                return Error(
                    formatText("Cyclic include of %s in line %d of file %s", {name, std::int64_t{line_no}, including}),
                    SourcePlace{including, line_no});
            }
        }

        Result<std::string> text = readWholeFile(name);
        if (!text) return text.error();
        open_files_.push_back(key);
        Result<std::string> out = run(*text, name, base);
        wipeString(*text);
        open_files_.pop_back();
        return out;
    }

    SourceMap* map_;
    // Files still being read, outermost first.
    std::vector<std::string> open_files_;
};

}  // namespace

std::uint32_t SourceMap::addFile(const std::string& name) {
    // Few files take part, so a look along the list is all the interning needed.
    for (std::uint32_t k = 0; k < files_.size(); ++k) {
        if (files_[k] == name) return k;
    }
    files_.push_back(name);
    return static_cast<std::uint32_t>(files_.size() - 1);
}

void SourceMap::addPiece(std::size_t offset, std::uint32_t file, int line) {
    pieces_.push_back(Piece{offset, file, line});
}

std::optional<SourceMap::Place> SourceMap::find(std::size_t offset) const {
    if (pieces_.empty()) return std::nullopt;
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](std::size_t off, const Piece& p) { return off < p.offset; });
    // The first piece begins at the text's first byte, so nothing lies before it; still, an
    // offset there is taken as the first piece's.
    const Piece& p = after == pieces_.begin() ? pieces_.front() : *(after - 1);
    return Place{&files_[p.file], p.line};
}

SourcePlace SourceMap::placeOf(std::size_t offset) const {
    std::optional<Place> at = find(offset);
    if (!at) return {};
    return SourcePlace{*at->file, at->line};
}

std::string SourceMap::describe(std::size_t offset) const {
    SourcePlace at = placeOf(offset);
    return at.file.empty() ? std::string() : placeWords(at);
}

std::string placeWords(const SourcePlace& at) {
    return formatText("in line %d of file %s", {std::int64_t{at.line}, at.file});
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& filename, SourceMap* map) {
    return Preprocessor(filename, map).run(text, filename, 0);
}

}  // namespace vextrolan

// Comments, includes and continued string values in configuration files, turned into plain JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vextrolan {

// Where each byte of a joined text came from, so that errors found in the text can name the file
// and line a user wrote. One entry per piece appended, in text order; file names kept once each.
class SourceMap {
public:
    struct Place {
        const std::string* file;
        int line;
    };

    // The index that stands for the file name in addPiece; a name seen before keeps its index.
    std::uint32_t addFile(const std::string& name);
    // A piece of a line of the file begins at the offset; offsets must not decrease.
    void addPiece(std::size_t offset, std::uint32_t file, int line);
    // The file and line of the byte at the offset; offsets past the end belong to the last piece.
    // Nothing when no piece was added.
    std::optional<Place> find(std::size_t offset) const;
    // The same as a place of its own; an empty one when no piece was added.
    SourcePlace placeOf(std::size_t offset) const;
    // "in line N of file F" for the byte at the offset, or "" when no piece was added.
    std::string describe(std::size_t offset) const;

    std::size_t pieceCount() const { return pieces_.size(); }

private:
    struct Piece {
        std::size_t offset;
        std::uint32_t file;
        int line;
    };
    std::vector<std::string> files_;
    std::vector<Piece> pieces_;
};

// "in line N of file F": the words every message of the reader uses for a place.
std::string placeWords(const SourcePlace& at);

// The file name resolves include lines and names the file in delimiter messages. Lines are joined
// without line breaks; each included file is preprocessed on its own, with its own line numbers.
// When map is given, it is filled with the origin of every piece of the text returned.
Result<std::string> PreprocessJson(std::string_view text, const std::string& filename, SourceMap* map = nullptr);

}  // namespace vextrolan

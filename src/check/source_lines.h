// Where a tunnel, a key or a file name stands in the configuration as written, through its include
// lines. The reader keeps no positions, so this is a plain scan of the original lines in the order
// the preprocessor splices them; what it cannot place it leaves at the file without a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vextrolan {

class SourceLines {
public:
    // The lines may hold pass phrases: they are wiped when they die, and moving them copies none.
    SourceLines() = default;
    SourceLines(const SourceLines&) = delete;
    SourceLines& operator=(const SourceLines&) = delete;
    SourceLines(SourceLines&& other) noexcept = default;
    SourceLines& operator=(SourceLines&& other) noexcept;
    ~SourceLines();

    // Reads top_file and the files its include lines name, in splicing order, leaving out comment
    // lines; a file that cannot be read adds nothing. tunnels is how many tunnels the reader found:
    // the "listen" and "connect" keys are taken as the tunnels' places only when each occurs exactly
    // that many times.
    static SourceLines read(const std::string& top_file, std::size_t tunnels);

    const std::string& topFile() const { return top_file_; }

    // The line of the tunnel's "listen" or "connect" key, or the top file alone.
    SourcePlace side(std::size_t tunnel, std::string_view side_key) const;

    // The first line holding the JSON string "text" from the side's key to the end of the tunnel;
    // the side's own place when there is none.
    SourcePlace stringInSide(std::size_t tunnel, std::string_view side_key, std::string_view text) const;

    // Where a key the reader did not know stands: place is the reader's ("" for the top level,
    // "tunnels[1].listen.certs[0]" and so on). The line of the first "key": within the place's
    // tunnel and side, or within the file for the top level.
    SourcePlace keyAt(std::string_view place, std::string_view key) const;

private:
    struct Line {
        std::string file;
        int number;
        std::string folded;  // lower-cased ASCII, for finding keys that match regardless of case
        std::string text;
    };
    struct Range {
        std::size_t begin;
        std::size_t end;
    };

    void add(const std::string& file, int depth);
    void wipe();
    std::vector<std::size_t> keyLines(std::string_view key) const;
    // The lines of the tunnel from its side's key (or from after the tunnel before it when the side
    // is empty) to the next tunnel's first key; false when the tunnels are not placed.
    bool rangeOf(std::size_t tunnel, std::string_view side_key, Range& out) const;
    SourcePlace placeOf(std::size_t index) const;
    SourcePlace firstIn(Range range, std::string_view needle, bool folded, bool as_key) const;

    std::string top_file_;
    std::vector<Line> lines_;
    std::vector<std::size_t> listen_;   // one line index per tunnel, or empty
    std::vector<std::size_t> connect_;  // the same for "connect"
};

// The JSON string literal of a text: quotes around it, '"' and '\' and control bytes escaped.
std::string jsonQuoted(std::string_view text);

}  // namespace vextrolan

// Texts that may hold secrets (pass phrases, and the file texts that carry them), kept so that no
// copy is left behind in memory once they die: for whoever can read the process, freed memory and
// the object a string was moved from are as good as the string itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vextrolan {

// Overwrites every byte of the string's buffer, the unused room too, and empties it.
void wipeString(std::string& s);

// Appends the piece. When the buffer must grow, the bigger one is made first and the old one wiped
// before it is freed, so no earlier copy of the text stays behind.
void appendWiping(std::string& s, std::string_view piece);

// An empty string with room for at least n bytes in a buffer on the heap, never inside the string
// object itself: moving it then hands the buffer over, where a short text inside the object would
// be copied and left behind in the object moved from.
std::string heapString(std::size_t n);

// A copy of the text in such a buffer.
std::string heapCopy(std::string_view s);

}  // namespace vextrolan

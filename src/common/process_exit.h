// One way out of the process: console output is written unbuffered with write(2), so nothing is pending;
// _exit skips destructors that would run under live coroutines and threads.
#pragma once

#include <string_view>

namespace vextrolan {

// Writes the whole text to the descriptor, retrying on short writes and EINTR; errors are ignored.
void writeAll(int fd, std::string_view text);
inline void writeOut(std::string_view text) { writeAll(1, text); }
inline void writeErr(std::string_view text) { writeAll(2, text); }

[[noreturn]] void exitProcess(int status);

}  // namespace vextrolan

// Asking on the console for the pass phrase of an encrypted key.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// Writes the prompt to writer_fd, reads one line from standard input (with the terminal's echo off
// when standard input is a character device) and returns it without the white space around it.
// Reads byte by byte, so nothing after the line's "\n" is consumed and answers piped in for several
// prompts each reach their own. Writes "\n" to writer_fd last, whatever happens. A closed standard
// input counts as no terminal: the read then fails with its error.
Result<std::string> GetPassword(std::string_view prompt, int writer_fd);

}  // namespace vextrolan

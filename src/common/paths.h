// Lexical path operations and the directories the program looks in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vextrolan {

// Lexical cleaning: doubled "/" collapse, "." elements go, ".." removes the element before it (and
// stays at the front of a relative path), no trailing "/"; the empty path becomes ".".
std::string cleanPath(std::string_view path);
// Everything before the last "/", cleaned; "." when there is no "/".
std::string dirName(std::string_view path);
// The two joined with "/" and cleaned; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);
// Absolute against the current working directory, and cleaned.
Result<std::string> absPath(std::string_view path);

// The process's argument list as main received it, for finding the executable.
extern std::vector<std::string> programArgs;

// A bare command name searched in the directories of PATH only (an empty element is the working
// directory); a match found through a relative element is refused rather than run.
Result<std::string> lookPath(const std::string& name);
// The invocation name resolved as a shell would, through PATH for a bare name, as a cleaned absolute
// path; a match found only through a relative PATH element is refused.
Result<std::string> executablePath();
// The directory of the running executable.
Result<std::string> ExecDir();
// The user's home directory (HOME, else the user database, else the shell); may be empty.
Result<std::string> HomeDir();

}  // namespace vextrolan

// Comments, includes and continued string values in configuration files, turned into plain JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// The file name resolves include lines and names the file in delimiter messages. Lines are joined
// without line breaks; each included file is preprocessed on its own, with its own line numbers.
Result<std::string> PreprocessJson(std::string_view text, const std::string& filename);

}  // namespace vextrolan

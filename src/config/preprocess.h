// Comments, includes and continued string values in configuration files, turned into plain JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

Result<std::string> PreprocessJson(std::string_view text, const std::string& filename);

}  // namespace vextrolan

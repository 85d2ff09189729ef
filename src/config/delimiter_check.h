// A cheap test of the delimiter a configuration line begins with against the text before it, so that
// a misplaced comma, colon or bracket is reported with its line and file.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

// built: the JSON text produced so far for this file; piece: what is about to be appended.
Status checkJsonError(std::string_view built, std::string_view piece, const std::string& filename, int line);

}  // namespace vextrolan

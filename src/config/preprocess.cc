#include "config/preprocess.h"

namespace vextrolan {

// Placeholder until comments and includes are supported: the text is plain JSON.
Result<std::string> PreprocessJson(std::string_view text, const std::string&) { return std::string(text); }

}  // namespace vextrolan

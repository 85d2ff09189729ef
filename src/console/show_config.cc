#include "console/show_config.h"

#include "common/status.h"

namespace vextrolan {

void showConfig() { abortWith(kConfig, "Option --showcfg is not implemented yet."); }

}  // namespace vextrolan

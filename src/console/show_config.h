// The --showcfg display.
#pragma once

namespace vextrolan {

void showConfig();

}  // namespace vextrolan

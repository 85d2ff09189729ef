// Reading every certificate, key and CA file the configuration names into the configuration.
#pragma once

namespace vextrolan {

// Works on globalConfig; ends the process with status 2 when a tunnel's files do not load.
void loadFiles();

}  // namespace vextrolan

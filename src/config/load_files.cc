#include "config/load_files.h"

namespace vextrolan {

// Placeholder until key material is loaded: plain tunnels have nothing to load.
void loadFiles() {}

}  // namespace vextrolan

#pragma once

namespace vextrolan {

// Registers the revision stamp of every source unit, which sets the build number of the banner.
void registerSourceUnits();

}  // namespace vextrolan

#include "app/source_units.h"

#include "common/version.h"

namespace vextrolan {

void registerSourceUnits() {
    // One stamp per source unit; the build number is the highest revision among them.
    static constexpr const char* kStamps[] = {
        "$Rev: 6137 $",  // main: app/, tunnel/, tls/ (entry, options, runtime, TLS settings)
        "$Rev: 5502 $",  // config: config/ model, location, loading; console/show_config
        "$Rev: 5502 $",  // common: common/, x509/, config/ preprocessing, console/json_layout
        "$Rev: 5389 $",  // usage: console/usage
        "$Rev: 5347 $",  // procattr: launch/ process attributes
        "$Rev: 5546 $",  // password: config/passphrase_prompt
    };
    for (const char* stamp : kStamps) GetBuild(stamp);
}

}  // namespace vextrolan

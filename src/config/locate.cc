#include "config/locate.h"

#include "app/options.h"
#include "common/paths.h"
#include "common/status.h"
#include "config/model.h"

namespace vextrolan {

std::string configPath;

void readConfig() {
    if (options.config.empty()) {
        // The default search over the home and executable directories comes with the file location work.
        abortWith(kFiles, "Cannot find configuration file.");
    }
    configPath = options.config;
    Result<std::string> abs = absPath(options.config);
    if (!abs) {
        abortWithError(abs.error(), kOptions, "Cannot get the absolute path to configuration file: %s.",
                       {options.config});
    }
    if (Status err = globalConfig.ReadConfigFile(*abs)) {
        abortWithError(*err, kConfig, "Failed to read configuration file: %s.", {*abs});
    }
}

}  // namespace vextrolan

// Starting a program under other user and group ids, sharing this process's working directory,
// environment, descriptors 0 to 2 (and no others), session and process group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vextrolan {

struct Credential {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Replace the supplementary groups by `gid` alone; only the superuser may.
    bool set_groups = false;
};

// Starts `path` with `args` (args[0] included) and returns the child's pid once the new program runs.
// A refused change of ids or a failed exec in the child comes back as the error, and that child has
// ended by then: it never runs anything with ids other than the ones asked for.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, const Credential& cred);

}  // namespace vextrolan

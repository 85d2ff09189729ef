// The hand-over file in the temporary directory: created by the launching parent, removed by the copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vextrolan {

// TMPDIR when it is set and not empty, otherwise "/tmp".
std::string tempDir();

struct TempFile {
    // Set whenever a file was created, also together with an error, so that the caller can remove it.
    std::string path;
    Status error;
};

// Creates "<tempDir>/<prefix><random decimal>" exclusively (the directory cleaned lexically, as
// DeleteTempFiles takes it), writes the data, and sets the mode and the owner on the open descriptor,
// so that a file swapped in under the same name is never touched.
TempFile CreateTempByData(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                          const std::string& prefix);

// The same with the random numbers taken from `random`, so that tests can make a name collide.
TempFile createTempWith(std::string_view data, mode_t mode, std::uint32_t uid, std::uint32_t gid,
                        const std::string& prefix, const std::function<Result<std::uint32_t>()>& random);

// Whether a process with the user id, group id and supplementary groups can search every directory
// on the way to the temporary directory, both as written and with symbolic links resolved, so that
// the copy that is to read the hand-over file can reach it. The error names the first directory
// that stops it.
Status checkTempDirSearchable(std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups);

// Whether the same process could remove a file of its own from the temporary directory (write and
// search permission there, by the owner, group and other bits), so that the copy never leaves the
// hand-over file behind. The error names the directory.
Status checkTempDirRemovable(std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups);

// Removes the file when its lexically cleaned path begins with the lexically cleaned temporary
// directory and "/"; nothing is made absolute, so with an absolute temporary directory a relative
// path is never removed. Anything else is left alone and is not an error.
Status DeleteTempFiles(const std::string& path);

}  // namespace vextrolan

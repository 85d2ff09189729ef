// Looking users and groups up by name in the system's user and group databases.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vextrolan {

struct UserIds {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// The ids of the named user and group; an empty group means the user's primary group. Only names are
// accepted: "0" is looked up as a user called "0", never taken as an id.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The name of the user the real user id belongs to; an error when the database has no entry for it.
Result<std::string> currentUserName();

}  // namespace vextrolan

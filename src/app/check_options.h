// The command line of vextrolan-check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vextrolan {

struct CheckOptions {
    std::string config;
    bool no_bind = false;
    std::int64_t expiry_days = 30;
    bool help = false;
    bool version = false;
};

// Empty when the arguments parsed, else the line naming the problem. Options take one or two
// dashes, and a value either after "=" or as the next argument; there are no operands.
std::string parseCheckOptions(const std::vector<std::string>& args, CheckOptions& out);

// The one-line synopsis, and the whole --help text.
extern const char* const kCheckUsageLine;
std::string checkHelp();

}  // namespace vextrolan

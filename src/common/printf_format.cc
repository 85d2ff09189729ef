#include "common/printf_format.h"

namespace vextrolan {

std::string formatText(std::string_view format, FormatArgs args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (verb != 's' && verb != 'd' && verb != 'c' && verb != 'v') {
            out += '%';
            out += verb;
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& arg = *next++;
        if (const auto* s = std::get_if<std::string>(&arg)) {
            if (verb == 's' || verb == 'v') {
                out += *s;
            } else {
                out += "%!";
                out += verb;
                out += "(string=" + *s + ")";
            }
        } else {
            std::int64_t n = std::get<std::int64_t>(arg);
            if (verb == 'c') {
                out += static_cast<char>(n);
            } else {
                out += std::to_string(n);
            }
        }
    }
    return out;
}

}  // namespace vextrolan

#include "common/printf_format.h"

namespace vextrolan {

std::string formatText(std::string_view format, std::span<const FormatArg> args, const ValueColours* colours) {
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
        const std::string* colour = nullptr;
        if (colours)
            colour = verb == 's'   ? &colours->text
                     : verb == 'd' ? &colours->integer
                     : verb == 'v' ? &colours->plain
                                   : nullptr;
        if (colour) out += *colour;
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            if (colour) out += colours->resume;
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
        if (colour) out += colours->resume;
    }
    return out;
}

}  // namespace vextrolan

#include "common/error.h"

#include <cstring>

namespace vextrolan {

Error systemError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return Error(std::move(text), err);
}

Error systemError(std::string_view op, int err) {
    std::string text(op);
    text += ": ";
    text += std::strerror(err);
    return Error(std::move(text), err);
}

Error keyError(std::string_view key, std::string text) {
    Error e(std::move(text));
    e.key = key;
    return e;
}

}  // namespace vextrolan

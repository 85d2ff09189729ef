// The program's only way of reporting status: one labelled line on standard error, and for an abort
// a "\n" on standard output and the end of the process.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/printf_format.h"

namespace vextrolan {

// The --mono option: plain text everywhere but the usage screen.
extern bool monoOutput;

enum ExitStatus { kOk = 0, kOptions = 1, kFiles = 2, kConfig = 3, kLaunch = 4 };

// The whole line OutputError writes, "\n" included.
std::string composeStatus(int code, bool abort, bool mono, std::string_view format, FormatArgs args,
                          std::string_view trailing = {});
// The second line CheckError appends for an error text.
std::string errorSuffix(std::string_view error_text, bool mono);

// A code of 0 is success, otherwise a warning, or an abort when abort is on (which never returns).
void OutputError(bool abort, int code, bool mono, std::string_view format, FormatArgs args = {},
                 std::string_view trailing = {});
// Prints nothing and returns false when there is no error; otherwise reports it with its text on a
// second line and returns true (an abort does not return).
bool CheckError(const Status& err, bool abort, int code, bool mono, std::string_view format,
                FormatArgs args = {});
inline bool CheckError(const Error& err, bool abort, int code, bool mono, std::string_view format,
                       FormatArgs args = {}) {
    return CheckError(Status(err), abort, code, mono, format, args);
}

// Shorthands for the aborting forms, so the compiler knows control ends there.
[[noreturn]] void abortWith(int code, std::string_view format, FormatArgs args = {});
[[noreturn]] void abortWithError(const Error& err, int code, std::string_view format,
                                 FormatArgs args = {});
// Warnings (code -1) with the process-wide mono setting.
void warn(std::string_view format, FormatArgs args = {});
void warnError(const Error& err, std::string_view format, FormatArgs args = {});

}  // namespace vextrolan

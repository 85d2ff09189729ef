// The program's only way of reporting status: one labelled line on standard error, and for an abort
// a "\n" on standard output and the end of the process. Layers below the console return Messages
// instead of printing; the layer that owns the console reports them.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/printf_format.h"

namespace vextrolan {

// The --mono option: plain text everywhere but the usage screen.
extern bool monoOutput;

enum ExitStatus { kOk = 0, kOptions = 1, kFiles = 2, kConfig = 3, kLaunch = 4 };

enum class Level { kSuccess, kWarning, kAbort };

// A status message as data: one of the program's own formats, its arguments and the error whose
// text goes on a second line.
struct Message {
    std::string format;
    std::vector<FormatArg> args;
    Status error;
};

// The whole line, "\n" included; colours (unless mono) are applied here and nowhere else. The
// error's text is shown as it is: it is never read as a format.
std::string composeStatus(Level level, bool mono, std::string_view format, std::span<const FormatArg> args,
                          const Error* error = nullptr);

// The one writer: composes the line with the process-wide mono setting and writes it with one
// write(2), so concurrent reports never interleave.
void report(Level level, std::string_view format, std::span<const FormatArg> args, const Error* error = nullptr);

// A report as data, for a tool that collects what the library reports instead of printing it.
struct ReportedLine {
    Level level;
    int code;                          // the exit status an abort ends with; 0 otherwise
    std::string text;                  // the filled-in format, without label or colours
    std::optional<std::string> error;  // the error's text, when there is one
    SourcePlace where;                 // the line of configuration text the error is about, if any
};
using ReportSink = std::function<void(const ReportedLine&)>;

// Thrown instead of ending the process when a sink is set and a report aborts, so the collecting
// tool goes on after the sink has received the abort.
struct ReportedAbort {
    int code;
};

// Process-wide, set once before anything reports. With a sink every report goes to it and nothing
// is written, and an abort throws ReportedAbort; an empty sink restores the console.
void setReportSink(ReportSink sink);

// Warnings, with or without an error text.
inline void warn(std::string_view format, FormatArgs args = {}, const Error* error = nullptr) {
    report(Level::kWarning, format, std::span<const FormatArg>(args.begin(), args.size()), error);
}
inline void warnError(const Error& error, std::string_view format, FormatArgs args = {}) { warn(format, args, &error); }
inline void warn(const Message& m) { report(Level::kWarning, m.format, m.args, m.error ? &*m.error : nullptr); }

// Reports the abort and ends the process with the code.
[[noreturn]] void abortWith(int code, std::string_view format, FormatArgs args = {}, const Error* error = nullptr);
[[noreturn]] void abortWith(int code, const Message& m);
[[noreturn]] inline void abortWithError(const Error& error, int code, std::string_view format, FormatArgs args = {}) {
    abortWith(code, format, args, &error);
}
// Reports a message that came back as data as the abort.

// For a task that ended with an exception, which would otherwise vanish: reports what the task
// was and the exception's text, and ends the process with status 4. Nothing if there is none.
void abortOnException(const std::exception_ptr& failure, std::string_view task);
// The completion handler of a spawned task, naming it for that report.
inline auto abortIfThrown(std::string_view task) {
    return [task](const std::exception_ptr& failure) { abortOnException(failure, task); };
}

}  // namespace vextrolan

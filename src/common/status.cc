#include "common/status.h"

#include "common/ansi.h"
#include "common/error_stream.h"
#include "common/process_exit.h"

namespace vextrolan {

// Read by report and abortWith; OutputError and CheckError go by their own mono parameter instead.
bool monoOutput = false;

namespace {

ReportSink reportSink;

// Hands the report to the sink when there is one; false when it is to be written as always.
bool sunk(Level level, bool abort, int code, std::string_view format, std::span<const FormatArg> args,
          const Error* error) {
    if (!reportSink) return false;
    ReportedLine line{level, abort ? code : 0, formatText(format, args), std::nullopt, {}};
    if (error) {
        line.error = error->text;
        line.where = error->where;
    }
    reportSink(line);
    if (abort) throw ReportedAbort{code};
    return true;
}

struct Look {
    const char* label;
    const char* label_colour;
    const char* text_colour;
};

Look lookOf(Level level) {
    switch (level) {
        case Level::kSuccess: return {"SUCCESS: ", "38;5;22", "38;5;28"};
        case Level::kWarning: return {"WARNING: ", "38;5;166", "38;5;208"};
        case Level::kAbort: break;
    }
    return {"ABORTED: ", "38;5;124", "38;5;9"};
}

Priority priorityOf(Level level) {
    switch (level) {
        case Level::kSuccess: return Priority::kInfo;
        case Level::kWarning: return Priority::kWarning;
        case Level::kAbort: break;
    }
    return Priority::kError;
}

// A message of a running tunnel may wait in the queue; a success is never dropped (there are a
// handful, and the start's is what a supervisor waits for).
void writeMessage(Level level, const std::string& text) {
    writeErrLine(priorityOf(level), text, level == Level::kSuccess);
}

// The abort's line comes after every line queued before it, and is written before the process ends.
void writeAbortAndEnd(int code, std::string_view format, std::span<const FormatArg> args, const Error* error) {
    if (sunk(Level::kAbort, true, code, format, args, error)) return;
    (void)flushErrWriter(kErrFlushWait);
    writeErrNow(Priority::kError, composeStatus(Level::kAbort, monoOutput, format, args, error));
    writeOut("\n");
    exitProcess(code);
}

void writeAbortAndEnd(int code, std::string_view format, FormatArgs args, const Error* error) {
    writeAbortAndEnd(code, format, std::span<const FormatArg>(args.begin(), args.size()), error);
}

}  // namespace

std::string composeStatus(Level level, bool mono, std::string_view format, std::span<const FormatArg> args,
                          const Error* error) {
    Look look = lookOf(level);
    std::string line;
    if (mono) {
        line = look.label;
        line += formatText(format, args);
        // The nine spaces match the width of each label, so "Error:" starts under the message
        // text.
        if (error) line += "\n         Error: " + error->text + ".";
        line += '\n';
        return line;
    }
    const std::string text_colour = sgr(look.text_colour);
    // The last member is the level's text colour, so the literal text after a filled-in value
    // returns to it.
    const ValueColours values{sgr("38;5;32"), sgr("38;5;36"), sgr("38;5;2"), text_colour};
    line = sgr(std::string(look.label_colour) + ";1");
    line += look.label;
    // The leading "0;" drops the bold of the label before the text colour is set.
    line += sgr(std::string("0;") + look.text_colour);
    line += formatText(format, args, &values);
    if (error) {
        line += sgr("0") + "\n         " + sgr("38;5;1;1") + "Error: " + sgr("0") + sgr("38;5;196");
        line += error->text;
        line += sgr("38;5;196") + ".";
    }
    line += sgr("0") + "\n";
    return line;
}

void setReportSink(ReportSink sink) { reportSink = std::move(sink); }

void report(Level level, std::string_view format, std::span<const FormatArg> args, const Error* error) {
    if (sunk(level, false, 0, format, args, error)) return;
    writeMessage(level, composeStatus(level, monoOutput, format, args, error));
}

void abortWith(int code, std::string_view format, FormatArgs args, const Error* error) {
    writeAbortAndEnd(code, format, args, error);
    exitProcess(code);
}

void abortWith(int code, const Message& m) {
    writeAbortAndEnd(code, m.format, m.args, m.error ? &*m.error : nullptr);
    exitProcess(code);
}

void abortOnException(const std::exception_ptr& failure, std::string_view task) {
    if (!failure) return;
    // Stays as the text when what was thrown is not a std::exception.
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // Called outside the try block, so a ReportedAbort thrown for a sink reaches the caller
    // instead of being swallowed by the catch-all.
    abortWith(kLaunch, "Unexpected failure in %s: %s.", {std::string(task), what});
}

}  // namespace vextrolan

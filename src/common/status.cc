#include "common/status.h"

#include "common/process_exit.h"

namespace vextrolan {

bool monoOutput = false;

namespace {

struct Level {
    const char* label;
    const char* label_colour;
    const char* text_colour;
};

Level levelOf(int code, bool abort) {
    // The code decides first: 0 is success whatever the abort flag says.
    if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
    if (!abort) return {"WARNING: ", "38;5;166", "38;5;208"};
    return {"ABORTED: ", "38;5;124", "38;5;9"};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string composeStatus(int code, bool abort, bool mono, std::string_view format, FormatArgs args,
                          std::string_view trailing) {
    Level lv = levelOf(code, abort);
    std::string line;
    if (mono) {
        line = lv.label;
        line += formatText(format, args);
        line += trailing;
        line += '\n';
        return line;
    }
    std::string fmt(format);
    std::string resume = std::string("\x1b[") + lv.text_colour + "m";
    replaceAll(fmt, "%s", "\x1b[38;5;32m%s" + resume);
    replaceAll(fmt, "%d", "\x1b[38;5;36m%d" + resume);
    replaceAll(fmt, "%v", "\x1b[38;5;2m%v" + resume);
    line = "\x1b[";
    line += lv.label_colour;
    line += ";1m";
    line += lv.label;
    line += "\x1b[0;";
    line += lv.text_colour;
    line += 'm';
    line += formatText(fmt, args);
    line += trailing;
    line += "\x1b[0m\n";
    return line;
}

std::string errorSuffix(std::string_view error_text, bool mono) {
    std::string s;
    if (mono) {
        s = "\n         Error: ";
        s += error_text;
        s += '.';
    } else {
        s = "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m";
        s += error_text;
        s += "\x1b[38;5;196m.";
    }
    return s;
}

void OutputError(bool abort, int code, bool mono, std::string_view format, FormatArgs args,
                 std::string_view trailing) {
    writeErr(composeStatus(code, abort, mono, format, args, trailing));
    if (abort) {
        writeOut("\n");
        exitProcess(code);
    }
}

bool CheckError(const Status& err, bool abort, int code, bool mono, std::string_view format,
                FormatArgs args) {
    if (!err) return false;
    OutputError(abort, code, mono, format, args, errorSuffix(err->text, mono));
    return true;
}

void abortWith(int code, std::string_view format, FormatArgs args) {
    OutputError(true, code, monoOutput, format, args);
    exitProcess(code);
}

void abortWithError(const Error& err, int code, std::string_view format, FormatArgs args) {
    CheckError(err, true, code, monoOutput, format, args);
    exitProcess(code);
}

void warn(std::string_view format, FormatArgs args) { OutputError(false, -1, monoOutput, format, args); }

void warnError(const Error& err, std::string_view format, FormatArgs args) {
    CheckError(err, false, -1, monoOutput, format, args);
}

}  // namespace vextrolan

/*
 * Builds and prints the version line and the usage text. Version output comes in a plain and a
 * coloured form, chosen by the caller or, in showVersion, by monoOutput. showUsage first prepares
 * the coloured option names and the list of default files, then writes the four command forms in
 * turn, each as a synopsis followed by its options. It only describes the default files and does
 * not check whether they exist.
 */
#include "console/usage.h"

#include "common/paths.h"
#include "common/printf_format.h"
#include "common/process_exit.h"
#include "common/status.h"

namespace vextrolan {

std::string versionLine(bool mono) {
    // Both formats take the same two arguments in the same order, a string and then a number, so a
    // change to one format's placeholders has to be made in the other.
    if (mono) return formatText("Vextrolan (version %s, build %d)", {kVersionText, buildNumber});
    return formatText("\x1b[38;5;13;1mVextrolan \x1b[0m(version \x1b[38;5;27m%s\x1b[0m, build \x1b[38;5;33m%d\x1b[0m)",
                      {kVersionText, buildNumber});
}

std::string versionBanner(bool mono) { return "\n" + versionLine(mono) + "\n"; }

void showVersion() { writeOut(versionBanner(monoOutput)); }

namespace {

std::string optionText(std::string_view name) { return "\x1b[31m" + std::string(name) + "\x1b[0m"; }

}  // namespace

void showUsage() {
    // A failure here is not reported; the list of default files then describes the directory in
    // words instead of naming it.
    Result<std::string> dir = ExecDir();
    const std::string config_operand =
        optionText("--config") + "\x1b[38;5;28m=\x1b[0m" + "<\x1b[35m" + "CONFIG_FILE" + "\x1b[0m>";
    // The leading 0 clears the bold that each synopsis row opens before its number, and the reset
    // at the end leaves the rest of the row plain.
    const std::string program = "\x1b[0;34;1mvextrolan\x1b[0m";
    const std::string mono = optionText("--mono");
    const std::string foreground = optionText("--foreground");
    const std::string show_pid = optionText("--show-pid");
    const std::string daemon = optionText("--daemon");
    const std::string showcfg = optionText("--showcfg");
    const std::string passphrase = optionText("--passphrase");
    const std::string help = optionText("--help");
    const std::string version = optionText("--version");

    // The directory is literal text: a "%" in it must reach the screen unchanged.
    std::string dir_line;
    if (dir) {
        dir_line = "      - \x1b[38;5;27m" + *dir +
                   "/vextrolan.json\x1b[0m\n        (directory where the command is located)\n";
    } else {
        dir_line = "      - \x1b[38;5;27mvextrolan.json\x1b[0m in the directory where the command is located\n";
    }
    // Built once because both the first and the second form print it. It goes straight to
    // writeOut, since row would take a directory such as "/opt/50%d" for a format.
    const std::string default_files =
        "     Specify a configuration file. By default, it uses the following files in order:\n" + dir_line +
        "      - \x1b[38;5;27m~/vextrolan.json\x1b[0m\n" + "      - \x1b[38;5;27m/etc/vextrolan/config.json\x1b[0m\n\n";
    auto row = [](std::string_view format, FormatArgs args = {}) { writeOut(formatText(format, args)); };
    // The option is passed as an argument, not as the format, so its text is printed as it stands.
    auto option_row = [&](const std::string& opt) { row("   %s\n", {opt}); };

    writeOut("\x1b[1mUsage:\x1b[0m\n\n");
    // Each %s needs its argument in the same position: six here, for the program and five options.
    // A new option needs a placeholder and an argument here, and its own option_row with a
    // description below.
    row("\x1b[1m1. %s %s [%s] [%s] [%s] [%s]\n\n", {program, config_operand, mono, foreground, show_pid, daemon});
    writeOut("   Run as daemon service.\n\n");
    option_row(config_operand);
    writeOut(default_files);
    option_row(foreground);
    writeOut("     Running in the foreground, don't create fork process.\n\n");
    option_row(show_pid);
    writeOut("     Display process ID.\n\n");
    option_row(mono);
    writeOut("     Disable to colorize the output.\n\n");
    option_row(daemon);
    writeOut("     Create fork process with configured user and group (internal used).\n\n");
    // Options shared between forms are described again under each one, so a change to the wording
    // of --mono has to be made in three places.
    row("\x1b[1m2. %s %s [%s] [%s] [%s]\n\n", {program, showcfg, config_operand, passphrase, mono});
    writeOut("   Display current configuration.\n\n");
    option_row(showcfg);
    writeOut("     Show current configuration.\n\n");
    option_row(config_operand);
    writeOut(default_files);
    option_row(passphrase);
    writeOut("     Whether to display pass phrase when displaying configuration.\n\n");
    option_row(mono);
    writeOut("     Disable to colorize the output.\n\n");
    row("\x1b[1m3. %s %s\n\n", {program, help});
    writeOut("   Display usage.\n\n");
    option_row(help);
    writeOut("     Display the usage.\n\n");
    row("\x1b[1m4. %s %s [%s]\n\n", {program, version, mono});
    writeOut("   Display version information.\n\n");
    option_row(version);
    writeOut("      Display version information.\n\n");
    option_row(mono);
    writeOut("     Disable to colorize the output.\n\n");
}

}  // namespace vextrolan

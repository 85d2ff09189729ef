"""Command-line front: banner, usage, option errors and the mode exclusion rule."""
import shutil

import pytest

from helpers import run

BANNER_MONO = b"\nVextrolan (version 1.1, build 6137)\n"
BANNER_COLOUR = (b"\n\x1b[38;5;13;1mVextrolan \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 b"build \x1b[38;5;33m6137\x1b[0m)\n")
EXCLUSIVE = b"Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."


@pytest.mark.parametrize("args,banner", [(["--version"], BANNER_COLOUR),
                                         (["-version", "--mono"], BANNER_MONO),
                                         (["--mono=true", "--version=true"], BANNER_MONO)])
def test_version_prints_banner_and_two_newlines(vextrolan, args, banner):
    p = run(vextrolan, *args)
    assert p.returncode == 0
    assert p.stdout == banner + b"\n\n"
    assert p.stderr == b""


def usage_screen(exec_dir):
    def opt(x):
        return b"\x1b[31m" + x + b"\x1b[0m"
    cfg = opt(b"--config") + b"\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>"
    prog = b"\x1b[0;34;1mvextrolan\x1b[0m"
    if exec_dir is None:
        dir_line = b"      - \x1b[38;5;27mvextrolan.json\x1b[0m in the directory where the command is located\n"
    else:
        dir_line = (b"      - \x1b[38;5;27m" + exec_dir + b"/vextrolan.json\x1b[0m\n"
                    b"        (directory where the command is located)\n")
    para = (b"     Specify a configuration file. By default, it uses the following files in order:\n" + dir_line +
            b"      - \x1b[38;5;27m~/vextrolan.json\x1b[0m\n      - \x1b[38;5;27m/etc/vextrolan/config.json\x1b[0m\n\n")
    mono, fg, pid, dmn = opt(b"--mono"), opt(b"--foreground"), opt(b"--show-pid"), opt(b"--daemon")
    scfg, pp, hlp, ver = opt(b"--showcfg"), opt(b"--passphrase"), opt(b"--help"), opt(b"--version")
    return b"".join([
        b"\x1b[1mUsage:\x1b[0m\n\n",
        b"\x1b[1m1. " + prog + b" " + cfg + b" [" + mono + b"] [" + fg + b"] [" + pid + b"] [" + dmn + b"]\n\n",
        b"   Run as daemon service.\n\n", b"   " + cfg + b"\n", para,
        b"   " + fg + b"\n", b"     Running in the foreground, don't create fork process.\n\n",
        b"   " + pid + b"\n", b"     Display process ID.\n\n",
        b"   " + mono + b"\n", b"     Disable to colorize the output.\n\n",
        b"   " + dmn + b"\n", b"     Create fork process with configured user and group (internal used).\n\n",
        b"\x1b[1m2. " + prog + b" " + scfg + b" [" + cfg + b"] [" + pp + b"] [" + mono + b"]\n\n",
        b"   Display current configuration.\n\n", b"   " + scfg + b"\n", b"     Show current configuration.\n\n",
        b"   " + cfg + b"\n", para,
        b"   " + pp + b"\n", b"     Whether to display pass phrase when displaying configuration.\n\n",
        b"   " + mono + b"\n", b"     Disable to colorize the output.\n\n",
        b"\x1b[1m3. " + prog + b" " + hlp + b"\n\n", b"   Display usage.\n\n",
        b"   " + hlp + b"\n", b"     Display the usage.\n\n",
        b"\x1b[1m4. " + prog + b" " + ver + b" [" + mono + b"]\n\n", b"   Display version information.\n\n",
        b"   " + ver + b"\n", b"      Display version information.\n\n",
        b"   " + mono + b"\n", b"     Disable to colorize the output.\n\n",
    ])


def test_help_is_coloured_even_with_mono(vextrolan):
    p = run(vextrolan, "--help", "--mono")
    assert p.returncode == 0
    exec_dir = str(vextrolan.parent).encode()
    assert p.stdout == BANNER_MONO + b"\n" + usage_screen(exec_dir) + b"\n"
    assert p.stderr == b""


def test_help_through_path_with_percent_in_directory(vextrolan, tmp_path):
    d = tmp_path / "100%s dir"
    d.mkdir()
    shutil.copy(vextrolan, d / "vextrolan")
    p = run("vextrolan", "--help", "--mono", env={"PATH": str(d)}, executable=str(d / "vextrolan"))
    assert p.returncode == 0
    assert usage_screen(str(d).encode()) in p.stdout


def test_help_falls_back_when_executable_is_found_only_relatively(vextrolan, tmp_path):
    shutil.copy(vextrolan, tmp_path / "vextrolan")
    p = run("vextrolan", "--help", "--mono", env={"PATH": "."}, cwd=tmp_path,
            executable=str(tmp_path / "vextrolan"))
    assert p.returncode == 0
    assert p.stdout == BANNER_MONO + b"\n" + usage_screen(None) + b"\n"


@pytest.mark.parametrize("args", [["--help", "--version"], ["--foreground", "--daemon"],
                                  ["--showcfg", "--help"], ["--daemon", "-version"]])
def test_two_modes_abort_before_the_banner(vextrolan, args):
    p = run(vextrolan, *args, "--mono")
    assert p.returncode == 1
    assert p.stdout == b"\n"
    assert p.stderr == b"ABORTED: " + EXCLUSIVE + b"\n"


def test_exclusion_message_is_coloured_without_mono(vextrolan):
    p = run(vextrolan, "--help", "--version")
    assert p.returncode == 1
    assert p.stderr == b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + EXCLUSIVE + b"\x1b[0m\n"


@pytest.mark.parametrize("args,problem", [(["--vers"], b"unknown option: --vers"),
                                          (["--mono=maybe"], b"invalid value \"maybe\" for option --mono"),
                                          (["--config"], b"option needs a value: --config")])
def test_bad_command_line_lists_options_on_stderr_with_status_2(vextrolan, args, problem):
    p = run(vextrolan, *args)
    assert p.returncode == 2
    assert p.stdout == b""
    assert p.stderr.startswith(problem)
    assert b"--passphrase\n        Whether to display pass phrase when displaying configuration.\n" in p.stderr


def test_short_h_lists_options_with_status_0(vextrolan):
    p = run(vextrolan, "-h")
    assert p.returncode == 0
    assert p.stdout == b""
    assert p.stderr.startswith(b"Options:\n  --foreground\n")


def test_arguments_after_a_non_option_are_ignored(vextrolan):
    p = run(vextrolan, "--version", "--mono", "stop", "--help")
    assert p.returncode == 0
    assert p.stdout == BANNER_MONO + b"\n\n"


def test_config_read_failure_aborts_with_status_3(vextrolan, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"tunnels": 5}')
    p = run(vextrolan, "--foreground", "--mono", "--config", str(bad))
    assert p.returncode == 3
    assert p.stdout == BANNER_MONO + b"\n\n"
    assert p.stderr.startswith(b"ABORTED: Failed to read configuration file: " + str(bad).encode() +
                               b".\n         Error: ")

"""Finding the configuration file (--config and the default search), the preprocessor as the
program applies it, and the --showcfg display, each run in a sandbox of its own."""
import os
import pathlib
import re

import pytest

SYSTEM_CONFIG = pathlib.Path("/etc/vextrolan/config.json")


def minimal_config(user="probe"):
    return '{"user": "%s", "tunnels": []}\n' % user


def shown_path(p):
    """The path in the mono display's header line, after a successful run."""
    assert p.returncode == 0, p.stderr
    m = re.search(rb"\nConfiguration file: ([^\n]*)\n", p.stdout)
    assert m, p.stdout
    return m.group(1).decode()


def aborted(text, error=None):
    line = "ABORTED: " + text
    if error is not None:
        line += "\n         Error: " + error + "."
    return (line + "\n").encode()


def entry(home):
    return f"probe:x:{os.getuid()}:{os.getgid()}:Probe User:{home}:/bin/sh"


def getent_answers(sandbox, output, status=0):
    # The stand-in answers only the query for this process's user.
    sandbox.stub("getent", f'[ "$#:$1:$2" = "2:passwd:{os.getuid()}" ] || exit 9\n'
                       f"printf '%s\\n' '{output}'\nexit {status}")


def sh_answers(sandbox, output):
    sandbox.stub("sh", f"[ \"$#:$1:$2\" = '2:-c:cd && pwd' ] || exit 9\nprintf '%s\\n' '{output}'")


# --- the default search ---

def test_home_with_trailing_slash_gives_a_clean_candidate(sandbox):
    sandbox.write("home/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", home=f"{sandbox.home}/")
    assert shown_path(p) == f"{sandbox.home}/vextrolan.json"
    assert p.stderr == b""


@pytest.mark.parametrize("home", [None, ""], ids=["unset", "empty"])
def test_without_home_the_user_database_entry_is_used(sandbox, home):
    db_home = sandbox.mkdir("db home")
    sandbox.write("db home/vextrolan.json", minimal_config())
    getent_answers(sandbox, entry(db_home))
    sh_answers(sandbox, "/nowhere")
    assert shown_path(sandbox.run("--showcfg", "--mono", home=home)) == f"{db_home}/vextrolan.json"


def test_empty_home_field_looks_in_the_working_directory(sandbox):
    sandbox.write("work/vextrolan.json", minimal_config())
    getent_answers(sandbox, entry(""))
    assert shown_path(sandbox.run("--showcfg", "--mono", home="")) == "vextrolan.json"


@pytest.mark.parametrize("getent", ["probe:x:1:1:only five", "", None], ids=["short-entry", "no-output", "absent"])
def test_the_shell_answers_when_the_user_database_does_not(sandbox, getent):
    sh_home = sandbox.mkdir("sh-home")
    sandbox.write("sh-home/vextrolan.json", minimal_config())
    if getent is not None:
        getent_answers(sandbox, getent)
    sh_answers(sandbox, f"  {sh_home}  ")
    p = sandbox.run("--showcfg", "--mono")
    assert shown_path(p) == f"{sh_home}/vextrolan.json"
    assert p.stderr == b""


@pytest.mark.parametrize("setup,error", [
    (lambda b: getent_answers(b, "x", status=2), "getent: exit status 2"),
    (lambda b: sh_answers(b, " "), "Blank output when reading home directory."),
], ids=["getent-fails", "shell-blank"])
def test_failed_home_lookup_warns_and_the_search_goes_on(sandbox, setup, error):
    setup(sandbox)
    sandbox.write("bin/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono")
    assert shown_path(p) == f"{sandbox.bin}/vextrolan.json"
    assert p.stderr == f"WARNING: Failed to fetch home path.\n         Error: {error}.\n".encode()


def test_executable_directory_is_the_second_candidate(sandbox):
    sandbox.write("bin/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", home=sandbox.home)
    assert shown_path(p) == f"{sandbox.bin}/vextrolan.json"
    assert p.stderr == b""


def test_candidate_with_a_missing_include_counts_as_missing(sandbox):
    sandbox.write("home/vextrolan.json", '{\n%parts/gone.json\n}\n')
    sandbox.write("bin/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", home=sandbox.home)
    assert shown_path(p) == f"{sandbox.bin}/vextrolan.json"
    assert p.stderr == b""


def bad_delimiter(sandbox):
    sandbox.write("home/vextrolan.json", '{\n  "user": "a"\n  "group": "b"\n}\n')
    cand = f"{sandbox.home}/vextrolan.json"
    return sandbox.home, cand, f'Invalid quotatine mark (") in line 3 of file {cand}'


def directory(sandbox):
    sandbox.mkdir("home/vextrolan.json")
    return sandbox.home, f"{sandbox.home}/vextrolan.json", f"{sandbox.home}/vextrolan.json isn't a file"


def home_is_a_file(sandbox):
    home = sandbox.write("plain-file", "x")
    return home, f"{home}/vextrolan.json", f"stat {home}/vextrolan.json: Not a directory"


def wrong_type(sandbox):
    sandbox.write("home/vextrolan.json", '{"tunnels": [{"listen": {"port": "443"}}]}')
    return sandbox.home, f"{sandbox.home}/vextrolan.json", None  # the JSON reader's own wording


@pytest.mark.parametrize("make", [bad_delimiter, directory, home_is_a_file, wrong_type],
                         ids=lambda f: f.__name__)
def test_invalid_candidate_stops_the_search(sandbox, make):
    home, cand, error = make(sandbox)
    sandbox.write("bin/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", home=home)
    assert p.returncode == 3
    head = f"ABORTED: Failed to read configuration file: {cand}.\n         Error: ".encode()
    assert p.stderr.startswith(head), p.stderr
    if error is not None:
        assert p.stderr == aborted(f"Failed to read configuration file: {cand}.", error)
    assert b"Configuration file:" not in p.stdout


needs_no_system_config = pytest.mark.skipif(SYSTEM_CONFIG.exists(),
                                            reason=f"{SYSTEM_CONFIG} exists on this machine")


@needs_no_system_config
def test_no_candidate_found_aborts_with_status_2(sandbox):
    p = sandbox.run("--showcfg", "--mono", home=sandbox.home)
    assert p.returncode == 2
    assert p.stderr == aborted("Cannot find configuration file.")


@needs_no_system_config
def test_unresolvable_executable_warns_and_falls_through(sandbox):
    # Invoked by a bare name that PATH cannot resolve, so the executable's directory is unknown.
    sandbox.write("bin/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", home=sandbox.home, argv0="vextrolan")
    assert p.returncode == 2
    assert p.stderr == (b'WARNING: Failed to fetch executable path.\n         Error: exec: "vextrolan": '
                        b"executable file not found in $PATH.\n" + aborted("Cannot find configuration file."))


# --- --config ---

def test_relative_config_is_shown_as_given_and_includes_resolve_beside_it(sandbox):
    sandbox.write("work/sub/c.json", '# relative\n{\n%inc/part.json\n}\n')
    sandbox.write("work/sub/inc/part.json", '"user": "from-include"\n')
    sandbox.write("home/vextrolan.json", minimal_config("from-home"))
    p = sandbox.run("--showcfg", "--mono", "--config", "sub/c.json", home=sandbox.home)
    assert shown_path(p) == "sub/c.json"
    assert b'"user": "from-include",\n' in p.stdout


@pytest.mark.parametrize("files,arg,target,error", [
    ({}, "./x/../missing.json", "{work}/missing.json", "stat {work}/missing.json: No such file or directory"),
    ({"work/d/vextrolan.json": None}, "d/vextrolan.json", "{work}/d/vextrolan.json",
     "{work}/d/vextrolan.json isn't a file"),
    ({"work/a.json": "[\n%b.json\n]", "work/b.json": "%a.json"}, "a.json", "{work}/a.json",
     "Cyclic include of {work}/a.json in line 1 of file {work}/b.json"),
], ids=["missing", "directory", "include-cycle"])
def test_unreadable_config_aborts_with_status_3(sandbox, files, arg, target, error):
    for rel, text in files.items():
        sandbox.mkdir(rel) if text is None else sandbox.write(rel, text)
    sandbox.write("home/vextrolan.json", minimal_config())
    p = sandbox.run("--showcfg", "--mono", "--config", arg, home=sandbox.home)
    assert p.returncode == 3
    work = str(sandbox.work)
    assert p.stderr == aborted(f"Failed to read configuration file: {target.format(work=work)}.",
                               error.format(work=work))


# --- --showcfg ---

CUSTOM = ("min-version=1.2 max-version=1.3 ciphers=TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
          "TLS_AES_128_GCM_SHA256 curves=X25519:P-256 alpn=h2,http/1.1")
PASSPHRASE = "äöü€"  # four characters, nine bytes

MAIN_FILE = """# vextrolan configuration used by the display tests
{
    "user": "nobody",
    // the group is left to the default
    "tunnels": [
        %tunnels/web.json
    ]
}
"""

TUNNEL_FILE = ("{\r\n"
               '    "listen": {\r\n'
               '        "address": "0.0.0.0",\r\n'
               '        "port": 8443,\r\n'
               '        "certs": [\r\n'
               '            {"cert": "server.pem", "key": "server.key", "passphrase": "' + PASSPHRASE + '"},\r\n'
               '            # the second key is not encrypted\r\n'
               '            {"cert": "b.pem", "key": "b.key", "cert_pem": "NOT SHOWN", "key_pem": "NOT SHOWN"}\r\n'
               "        ],\r\n"
               '        "client-auth": " Require ",\r\n'
               '        "ca_pem": [{"cert": "x", "cert_pem": "NOT SHOWN"}],\r\n'
               '        "custom": "min-version=1.2 max-version=1.3  \\\r\n'
               "                   ciphers=TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
               "TLS_AES_128_GCM_SHA256  \\\r\n"
               '                   curves=X25519:P-256 alpn=h2,http/1.1"\r\n'
               "    },\r\n"
               '    "connect": {"address": "10.0.0.5", "port": 80, "timeout": 5,\r\n'
               '                "server-name": "backend.example", "custom": "<x&y>"}\r\n'
               "}\r\n")


def realistic(sandbox, passphrase=PASSPHRASE):
    sandbox.write("conf/main.json", MAIN_FILE)
    sandbox.write("conf/tunnels/web.json", TUNNEL_FILE.replace(PASSPHRASE, passphrase))
    return sandbox.root / "conf" / "main.json"


def sp(n):
    return " " * n


def mono_layout(passphrase_shown):
    value = '"' + CUSTOM + '"'
    lines = [
        "{",
        '    "user": "nobody",',
        '    "group": "",',
        '    "tunnels": [',
        "        {",
        '            "listen": {',
        '                "address": "0.0.0.0",',
        '                "port": 8443,',
        '                "certs": [',
        "                    {",
        '                        "cert": "server.pem",',
        '                        "key": "server.key",',
        '                        "passphrase": "' + passphrase_shown + '"',
        "                    },",
        "                    {",
        '                        "cert": "b.pem",',
        '                        "key": "b.key",',
        '                        "passphrase": ""',
        "                    }",
        "                ],",
        '                "client-auth": " Require ",',
        '                "client-verify": "",',
        '                "ca": [],',
        # 24 bytes of key part, ": ", 92 bytes of value and a blank; then 27 blanks and the rest.
        '                "custom": ' + value[:92] + " \n" + sp(27) + value[92:],
        "            },",
        '            "connect": {',
        '                "address": "10.0.0.5",',
        '                "port": 80,',
        '                "timeout": 5,',
        '                "tls": false,',
        '                "server-name": "backend.example",',
        '                "certs": [],',
        '                "server-verify": "",',
        '                "ca": [],',
        '                "custom": "<x&y>"',
        "            }",
        "        }",
        "    ]",
        "}",
    ]
    return ("\n".join(lines) + "\n").encode()


def P(code, text):
    return f"\x1b[{code}m{text}\x1b[0m"


def L(code, text):
    return P(code, text) + "\n"


def K(key):
    return f"\x1b[34m{key}\x1b[31;1m: \x1b[0m"


COMMA, END = L("31;1", ","), L("31;1", "")
STR, NUM, BR = "38;5;33", "38;5;205", "35;1"


def colour_layout(passphrase_shown):
    value = '"' + CUSTOM + '"'
    i16, i24 = sp(16), sp(24)
    parts = [
        L(BR, "{"),
        K('    "user"'), P(STR, '"nobody"'), COMMA,
        K('    "group"'), P(STR, '""'), COMMA,
        K('    "tunnels"'), L(BR, "["),
        P(BR, "        {"), END,  # an array element: ends the array mode, painted as a value
        K('            "listen"'), L(BR, "{"),
        K(i16 + '"address"'), P(STR, '"0.0.0.0"'), COMMA,
        K(i16 + '"port"'), P(NUM, "8443"), COMMA,
        K(i16 + '"certs"'), L(BR, "["),
        P(BR, sp(20) + "{"), END,
        K(i24 + '"cert"'), P(STR, '"server.pem"'), COMMA,
        K(i24 + '"key"'), P(STR, '"server.key"'), COMMA,
        K(i24 + '"passphrase"'), P(STR, '"' + passphrase_shown + '"'), END,
        f"\x1b[35;1m{sp(20)}}}\x1b[31;1m,\x1b[0m\n",
        L(BR, sp(20) + "{"),
        K(i24 + '"cert"'), P(STR, '"b.pem"'), COMMA,
        K(i24 + '"key"'), P(STR, '"b.key"'), COMMA,
        K(i24 + '"passphrase"'), P(STR, '""'), END,
        L(BR, sp(20) + "}"),
        f"\x1b[35;1m{i16}]\x1b[31;1m,\x1b[0m\n",
        K(i16 + '"client-auth"'), P(STR, '" Require "'), COMMA,
        K(i16 + '"client-verify"'), P(STR, '""'), COMMA,
        K(i16 + '"ca"'), P(BR, "[]"), COMMA,
        K(i16 + '"custom"'), P(STR, value[:92] + " \n" + sp(27) + value[92:]), END,
        f"\x1b[35;1m{sp(12)}}}\x1b[31;1m,\x1b[0m\n",
        K(sp(12) + '"connect"'), L(BR, "{"),
        K(i16 + '"address"'), P(STR, '"10.0.0.5"'), COMMA,
        K(i16 + '"port"'), P(NUM, "80"), COMMA,
        K(i16 + '"timeout"'), P(NUM, "5"), COMMA,
        K(i16 + '"tls"'), P("32", "false"), COMMA,
        K(i16 + '"server-name"'), P(STR, '"backend.example"'), COMMA,
        K(i16 + '"certs"'), P(BR, "[]"), COMMA,
        K(i16 + '"server-verify"'), P(STR, '""'), COMMA,
        K(i16 + '"ca"'), P(BR, "[]"), COMMA,
        K(i16 + '"custom"'), P(STR, '"<x&y>"'), END,
        L(BR, sp(12) + "}"),
        L(BR, sp(8) + "}"),
        L(BR, "    ]"),
        L(BR, "}"),
        "\n",
    ]
    return "".join(parts).encode()


def display_of(p, header):
    """The display after the banner, less the final line break the program ends with."""
    assert p.returncode == 0, p.stderr
    banner, sep, rest = p.stdout.partition(header)
    assert sep, p.stdout
    assert b"Vextrolan" in banner and banner.endswith(b"\n\n")
    assert rest.endswith(b"\n")
    return rest[:-1]


def test_showcfg_mono_layout(sandbox):
    path = realistic(sandbox)
    p = sandbox.run("--showcfg", "--mono", "--config", str(path))
    header = f"Configuration file: {path}\n".encode()
    assert display_of(p, header) == mono_layout("*" * 9)
    assert p.stderr == b""
    assert b"\x1b" not in p.stdout


def test_showcfg_colour_layout(sandbox):
    path = realistic(sandbox)
    p = sandbox.run("--showcfg", "--config", str(path))
    header = f"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m{path}\x1b[0m\n".encode()
    assert display_of(p, header) == colour_layout("*" * 9)
    assert p.stderr == b""


def test_showcfg_without_tunnels_shows_null(sandbox):
    path = sandbox.write("conf/c.json", '// nothing but the user\n{"user": "u"}\n')
    p = sandbox.run("--showcfg", "--config", str(path))
    header = f"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m{path}\x1b[0m\n".encode()
    assert display_of(p, header) == (L(BR, "{") + K('    "user"') + P(STR, '"u"') + COMMA + K('    "group"') +
                                     P(STR, '""') + COMMA + K('    "tunnels"') + P("38;5;209", "null") + END +
                                     L(BR, "}") + "\n").encode()


needs_root = pytest.mark.skipif(os.getuid() != 0, reason="needs root (and setpriv to become nobody)")


@needs_root
def test_passphrase_as_root_shows_the_pass_phrases(sandbox):
    path = realistic(sandbox)
    p = sandbox.run("--showcfg", "--mono", "--passphrase", "--config", str(path))
    assert display_of(p, f"Configuration file: {path}\n".encode()) == mono_layout(PASSPHRASE)


@needs_root
def test_passphrase_as_unprivileged_user_is_refused(sandbox):
    path = realistic(sandbox)
    p = sandbox.run("--showcfg", "--mono", "--passphrase", "--config", str(path), user="nobody")
    assert p.returncode == 3
    assert p.stderr == aborted("Displaying pass phrases requires running as root.")
    assert b"Configuration file:" not in p.stdout
    # Without --passphrase the same user sees the masked display.
    p = sandbox.run("--showcfg", "--mono", "--config", str(path), user="nobody")
    assert display_of(p, f"Configuration file: {path}\n".encode()) == mono_layout("*" * 9)


@needs_root
def test_passphrase_with_only_empty_pass_phrases_needs_no_root(sandbox):
    path = realistic(sandbox, passphrase="")
    p = sandbox.run("--showcfg", "--mono", "--passphrase", "--config", str(path), user="nobody")
    assert display_of(p, f"Configuration file: {path}\n".encode()) == mono_layout("")

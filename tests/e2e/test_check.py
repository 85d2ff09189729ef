"""vextrolan-check: every problem of a configuration in one run, one line each, with its file and line."""
import os
import pathlib
import pty
import select
import shutil
import socket
import subprocess
import time
import types

import pytest

from helpers import (ROOT, Daemon, client_context, connect, echo_over_tls, free_port, listen, listening, run,
                     server_context, tunnel_name, wait_listening, write_config)
from pki import openssl


def check(binary, config, *args, **kwargs):
    p = run(binary, "--config", str(config), *args, **kwargs)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def stamp(days_from_now):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + days_from_now * 86400))


@pytest.fixture(scope="module")
def certs(pki):
    """The certificates of the check, from the run's PKI, with their dates to the second."""
    c = types.SimpleNamespace()
    # Far from its end, so that no expiry warning comes of it.
    c.server = pki.issue("check_server", "localhost", sans=None, not_before=stamp(-1), not_after=stamp(400))
    c.other_key = pki.path("check_other.key")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", c.other_key)
    # Ten days and an hour: "in 10 days", inside the default 30-day window, outside --expiry-days 10.
    c.soon = pki.issue("check_soon", "soon.test", sans=None, not_before=stamp(-1), not_after=stamp(10 + 1 / 24))
    c.expired = pki.issue("check_expired", "expired.test", sans=None, not_before="20200101000000Z",
                          not_after="20200201000000Z")
    c.encrypted = pki.encrypted_key(c.server[1], "right", ["wrong"])
    return c


# The file of the one run: each problem on a line of its own. "{port}" is the port held by another
# socket, "{free}" and "{free2}" free ones; tunnels[1] lives in an included file.
MAIN = """\
# Every problem at once.
{{
    "colour": "blue",
    "tunnels": [
        {{
            "listen": {{
                "address": "127.0.0.1",
                "port": {free},
                "certs": [
                    {{ "cert": "missing.pem", "key": "{server_key}" }},
                    {{ "cert": "{server_cert}", "key": "{other_key}" }},
                    {{ "cert": "{expired_cert}", "key": "{expired_key}" }}
                ],
                "adress": "127.0.0.1",
                "client-auth": "requird"
            }},
            "connect": {{ "address": "127.0.0.1", "port": 9, "server-verify": "trust-me" }}
        }},
%second.json
        ,
        {{
            "listen": {{ "address": "127.0.0.1", "port": {free} }},
            "connect": {{ "address": "127.0.0.1", "port": 9 }}
        }}
    ]
}}
"""
SECOND = """\
// The second tunnel, in a file of its own.
{{
    "listen": {{
        "address": "127.0.0.1",
        "port": {port},
        "certs": [ {{ "cert": "{soon_cert}", "key": "{soon_key}" }} ],
        "custom": "minVersion: tls9"
    }},
    "connect": {{
        "address": "127.0.0.1", "port": 9, "tls": true,
        "custom": "cipherSuites: nope"
    }}
}}
"""


@pytest.fixture(scope="module")
def one_run(check_bin, certs, tmp_path_factory):
    d = tmp_path_factory.mktemp("check-all")
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    port = held.getsockname()[1]
    values = dict(port=port, free=free_port(), server_cert=certs.server[0], server_key=certs.server[1],
                  other_key=certs.other_key, expired_cert=certs.expired[0], expired_key=certs.expired[1],
                  soon_cert=certs.soon[0], soon_key=certs.soon[1])
    (d / "main.json").write_text(MAIN.format(**values))
    (d / "second.json").write_text(SECOND.format(**values))
    try:
        status, out, err = check(check_bin, d / "main.json")
    finally:
        held.close()
    return dict(status=status, lines=out.splitlines(), err=err, main=str(d / "main.json"),
                second=str(d / "second.json"), port=port, free=values["free"], certs=certs)


# (file, line, severity, text): the line's text after "FILE:LINE: severity: "; {..} as in MAIN.
EVERY_PROBLEM = [
    ("main", 3, "warning", 'Unknown key "colour" in the top level of file {main}.'),
    ("main", 14, "warning", 'Unknown key "adress" in tunnels[0].listen of file {main}; did you mean "address"?'),
    ("main", 15, "error", 'Tunnel <127.0.0.1:{free} -> 127.0.0.1:9> listen settings is invalid: '
                          'unknown client-auth word "requird"; allowed: request, any, optional, required, none'),
    ("main", 17, "warning", 'Unknown server-verify word "trust-me" in tunnels[0].connect of file {main}.'),
    ("main", 10, "error", "Failed to read server certificate file: {dir}/missing.pem: "
                          "open {dir}/missing.pem: No such file or directory"),
    ("main", 11, "error", "Failed to load server certificate: {server_cert}: "
                          "tls: private key does not match public key"),
    ("main", 12, "warning", "Certificate CN=expired.test of tunnel <127.0.0.1:{free} -> 127.0.0.1:9> expired on "
                            "2020-02-01 00:00:00 UTC."),
    ("second", 6, "warning", "Certificate CN=soon.test in {soon_cert} expires on {soon_end}, in 10 days."),
    ("second", 7, "error", 'Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> listen settings is invalid: '
                           'Invalid custom setting: "minVersion: tls9"'),
    ("second", 11, "error", 'Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> connect settings is invalid: '
                            'Invalid custom setting: "cipherSuites: nope"'),
    ("second", 3, "error", "Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:9>: "
                           "listen tcp 127.0.0.1:{port}: bind: Address already in use"),
    ("main", 22, "error", "Tunnel <127.0.0.1:{free} -> 127.0.0.1:9> listens on the address and port of tunnels[0], "
                          "<127.0.0.1:{free} -> 127.0.0.1:9>."),
]


def not_after(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-enddate", "-dateopt", "iso_8601"],
                         check=True, capture_output=True, text=True).stdout
    # "notAfter=2031-05-04 12:00:00Z"
    return out.strip().split("=", 1)[1].rstrip("Z") + " UTC"


@pytest.mark.parametrize("where, line, severity, text", EVERY_PROBLEM, ids=[c[3][:40] for c in EVERY_PROBLEM])
def test_one_run_reports_every_problem_with_its_place(one_run, where, line, severity, text):
    certs = one_run["certs"]
    filled = text.format(main=one_run["main"], dir=pathlib.Path(one_run["main"]).parent, port=one_run["port"],
                         free=one_run["free"], server_cert=certs.server[0], expired_cert=certs.expired[0],
                         soon_cert=certs.soon[0], soon_end=not_after(certs.soon[0]))
    assert f"{one_run[where]}:{line}: {severity}: {filled}" in one_run["lines"], "\n".join(one_run["lines"])


def test_one_run_ends_with_a_summary_and_status_1(one_run):
    assert one_run["status"] == 1
    # The missing certificate also fails to decode: one more error than the table names.
    errors = sum(1 for c in EVERY_PROBLEM if c[2] == "error") + 1
    warnings = sum(1 for c in EVERY_PROBLEM if c[2] == "warning")
    assert one_run["lines"][-1] == f"{one_run['main']}: 3 tunnels, {errors} errors, {warnings} warnings"
    assert len(one_run["lines"]) == errors + warnings + 1, "\n".join(one_run["lines"])
    assert one_run["err"] == ""


def test_the_check_leaves_no_listener_behind(one_run):
    assert not listening(one_run["free"])


# A failed read ends the check as it ends the daemon's start; the file (and line) that holds the fault.
READ_FAILURES = [
    ("delimiter in an included file", '{\n "tunnels": [\n%inc.json\n ]\n}\n',
     '{\n "listen": { "port": 1 }\n "connect": { "port": 2 }\n}\n',
     "{inc}:3: error: Failed to read configuration file: {main}: "
     'Invalid quotatine mark (") in line 3 of file {inc}'),
    ("missing include", '{\n "tunnels": [\n%absent.json\n ]\n}\n', None,
     "{main}: error: Failed to read configuration file: {main}: stat {dir}/absent.json: No such file or directory"),
    ("type error", '{\n "tunnels": [ { "listen": { "port": "x" } } ]\n}\n', None,
     '{main}:2: error: Failed to read configuration file: {main}: json: cannot decode string into "port" '
     "(integer expected) in line 2 of file {main}"),
    ("syntax error", '{\n "user": "u",\n "group" 7\n}\n', None,
     "{main}:3: error: Failed to read configuration file: {main}: parse error in line 3 of file {main}: "
     "syntax error while parsing object separator - unexpected number literal; expected ':'"),
    ("syntax error in an included file", '{\n "tunnels": [\n%inc.json\n ]\n}\n',
     '{\n "listen": {\n  "port" 1 }\n}\n',
     "{inc}:3: error: Failed to read configuration file: {main}: parse error in line 3 of file {inc}: "
     "syntax error while parsing object separator - unexpected number literal; expected ':'"),
]


@pytest.mark.parametrize("main, inc, expected", [c[1:] for c in READ_FAILURES], ids=[c[0] for c in READ_FAILURES])
def test_a_read_failure_ends_the_check_with_its_file(check_bin, tmp_path, main, inc, expected):
    (tmp_path / "main.json").write_text(main)
    if inc is not None:
        (tmp_path / "inc.json").write_text(inc)
    status, out, _ = check(check_bin, tmp_path / "main.json")
    assert status == 1
    lines = out.splitlines()
    assert lines[0] == expected.format(main=tmp_path / "main.json", inc=tmp_path / "inc.json", dir=tmp_path)
    assert lines[1:] == [f"{tmp_path / 'main.json'}: 0 tunnels, 1 error, 0 warnings"]


def test_no_configuration_found_is_an_error_without_a_file(check_bin, tmp_path):
    # HOME and the executable's directory hold none; the system path holds none on a test machine.
    if pathlib.Path("/etc/vextrolan/config.json").exists():
        pytest.skip("/etc/vextrolan/config.json exists here")
    exe = tmp_path / "bin" / "vextrolan-check"
    exe.parent.mkdir()
    shutil.copy(check_bin, exe)
    p = run(exe, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert p.returncode == 1
    assert p.stdout.decode().splitlines()[0] == "vextrolan-check: error: Cannot find configuration file."


@pytest.fixture(scope="module")
def examples(tmp_path_factory):
    d = tmp_path_factory.mktemp("examples") / "examples"
    shutil.copytree(ROOT / "examples", d, ignore=shutil.ignore_patterns("certs"))
    subprocess.run([str(ROOT / "scripts/make-demo-certs"), str(d / "certs")], check=True, capture_output=True)
    return d


EXAMPLES = sorted(p.name for p in (ROOT / "examples").glob("*.json"))


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_example_passes(check_bin, examples, name):
    # The examples' fixed ports may be taken on a test machine; binding is tested on free ports.
    status, out, _ = check(check_bin, examples / name, "--no-bind", input=b"demo\n", stdin=None)
    lines = out.splitlines()
    assert status == 0, out
    tunnels = 2 if name == "two-tunnels.json" else 1
    if name == "encrypted-key.json":
        # A pipe is not a terminal: the pass phrase on it is not read, and the key is left unchecked.
        assert lines[0] == (f"{examples / name}:13: warning: Key certs/server-encrypted.key of certificate "
                            "certs/server.pem is encrypted and the file gives no pass phrase; not checked: "
                            "no pass phrase.")
        assert lines[1:] == [f"{examples / name}: 1 tunnel, 0 errors, 1 warning (listen addresses not bound)"]
    else:
        assert lines == [f"{examples / name}: {tunnels} tunnel{'s' if tunnels > 1 else ''}, 0 errors, 0 warnings "
                         "(listen addresses not bound)"]


def tls_config(path, cert, key, port, passphrase=None):
    entry = {"cert": cert, "key": key}
    if passphrase is not None:
        entry["passphrase"] = passphrase
    return write_config(path, {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "certs": [entry]},
                                            "connect": {"address": "127.0.0.1", "port": 9}}]})


PASS_PHRASES = [
    ("right", 0, None),
    ("wrong", 1, "error: Failed to load server certificate: {cert}: x509: decryption password incorrect"),
]


@pytest.mark.parametrize("passphrase, status, line", PASS_PHRASES, ids=[c[0] for c in PASS_PHRASES])
def test_pass_phrase_in_the_file(check_bin, certs, tmp_path, passphrase, status, line):
    config = tls_config(tmp_path / "c.json", certs.server[0], certs.encrypted, free_port(), passphrase)
    got, out, err = check(check_bin, config)
    assert got == status, out
    if line:
        # The message names the certificate, so it points at the certificate's line of the laid-out file.
        cert_line = next(n for n, text in enumerate(config.read_text().splitlines(), 1) if certs.server[0] in text)
        assert f"{config}:{cert_line}: {line.format(cert=certs.server[0])}" in out.splitlines()
    assert "pass phrase: " not in err


def test_a_terminal_is_asked_for_the_pass_phrase(check_bin, certs, tmp_path):
    config = tls_config(tmp_path / "c.json", certs.server[0], certs.encrypted, free_port())
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(check_bin), "--config", str(config)], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    os.close(slave)
    try:
        # The prompt goes to standard error; the answer comes through the terminal.
        prompt = b""
        deadline = time.monotonic() + 10
        while b"pass phrase: " not in prompt and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stderr], [], [], 0.5)
            if ready:
                prompt += os.read(proc.stderr.fileno(), 4096)
        assert prompt.startswith(f"Enter {certs.encrypted} pass phrase: ".encode()), prompt
        os.write(master, b"right\n")
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    assert proc.returncode == 0, out
    assert out.decode().splitlines() == [f"{config}: 1 tunnel, 0 errors, 0 warnings"]


EXPIRY = [([], 1), (["--expiry-days", "10"], 0), (["--expiry-days=11"], 1), (["--expiry-days=0"], 0)]


@pytest.mark.parametrize("args, warnings", EXPIRY, ids=[" ".join(c[0]) or "default" for c in EXPIRY])
def test_expiry_days_sets_the_warning_window(check_bin, certs, tmp_path, args, warnings):
    config = tls_config(tmp_path / "c.json", certs.soon[0], certs.soon[1], free_port())
    status, out, _ = check(check_bin, config, *args)
    assert status == 0
    assert out.splitlines()[-1] == f"{config}: 1 tunnel, 0 errors, {warnings} warning{'' if warnings == 1 else 's'}"
    assert out.count("expires on") == warnings


@pytest.fixture
def out_of_date(pki, backend, tmp_path):
    """Two TLS tunnels to one TLS backend, each with an own certificate and a CA text outside their
    dates, the CA text beside the root that does verify the backend; and the warnings, in order."""
    tls_backend = backend(context=server_context(*pki.server))
    bundles = [pki.bundle(f"ca-{name}.pem", ca[0], pki.ca_cert)
               for name, ca in (("future", pki.ca_not_yet_valid), ("expired", pki.ca_expired))]
    tunnels = [{"listen": listen(free_port(), certs=[own]),
                "connect": connect(tls_backend.port, tls=True, ca=[bundle], **{"server-name": "localhost"})}
               for own, bundle in ((pki.server_expired, bundles[0]), (pki.server_not_yet_valid, bundles[1]))]
    config = write_config(tmp_path / "dates.json", {"tunnels": tunnels})
    first, second = map(tunnel_name, tunnels)
    expected = [
        (pki.server_expired[0], f"Certificate CN=Expired Server of tunnel {first} expired on 2020-02-01 00:00:00 UTC."),
        (bundles[0], f"Certificate CN=Future CA of tunnel {first} is not valid before 2090-01-01 00:00:00 UTC."),
        (pki.server_not_yet_valid[0],
         f"Certificate CN=Future Server of tunnel {second} is not valid before 2090-01-01 00:00:00 UTC."),
        (bundles[1], f"Certificate CN=Expired CA of tunnel {second} expired on 2020-02-01 00:00:00 UTC."),
    ]
    return types.SimpleNamespace(config=config, ports=[t["listen"]["port"] for t in tunnels], expected=expected)


@pytest.mark.parametrize("mode", ["--foreground", "launch"])
def test_certificates_outside_their_dates_are_start_warnings_and_the_tunnels_serve(vextrolan, runs, out_of_date,
                                                                                  tmp_path, mode):
    argv = [vextrolan, "--mono", "--show-pid", *([mode] if mode != "launch" else []), "--config", out_of_date.config]
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    d = Daemon(argv, env=env, cwd=tmp_path)
    runs.append(d)
    if mode == "launch":
        assert d.finish() == 0, d.stderr
        d.copy_pid()
        d.wait_for(d.success)
        wait_listening(*out_of_date.ports)
    else:
        d.started(ports=out_of_date.ports)
    # Once, from the process that checks the start: a launching parent, not again from its copy.
    warnings = [line for line in d.stderr.decode().splitlines() if line.startswith("WARNING: ")]
    assert warnings == [f"WARNING: {text}" for _, text in out_of_date.expected]
    for port in out_of_date.ports:
        reply, facts = echo_over_tls(port, client_context(verify=False))
        assert reply == b"ping", facts


def test_the_check_gives_the_daemons_date_warnings_as_warnings(check_bin, out_of_date):
    # The root in the CA texts ends within days; a window of 0 leaves only the dates that fail now.
    status, out, _ = check(check_bin, out_of_date.config, "--expiry-days", "0")
    lines = out.splitlines()
    assert status == 0, out
    text = out_of_date.config.read_text().splitlines()
    for name, message in out_of_date.expected:
        line = next(n for n, written in enumerate(text, 1) if name in written)
        assert f"{out_of_date.config}:{line}: warning: {message}" in lines, out
    assert lines[-1] == f"{out_of_date.config}: 2 tunnels, 0 errors, 4 warnings"


def test_no_bind_skips_the_bind_test(check_bin, tmp_path):
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    port = held.getsockname()[1]
    config = write_config(tmp_path / "c.json", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                                             "connect": {"address": "127.0.0.1", "port": 9}}]})
    try:
        bound = check(check_bin, config)
        unbound = check(check_bin, config, "--no-bind")
    finally:
        held.close()
    assert bound[0] == 1 and "bind: Address already in use" in bound[1]
    assert unbound[0] == 0
    assert unbound[1].splitlines() == [f"{config}: 1 tunnel, 0 errors, 0 warnings (listen addresses not bound)"]


def test_a_free_address_binds_and_is_released(check_bin, tmp_path):
    port = free_port()
    config = write_config(tmp_path / "c.json", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                                             "connect": {"address": "127.0.0.1", "port": 9}}]})
    status, out, _ = check(check_bin, config)
    assert (status, out.splitlines()) == (0, [f"{config}: 1 tunnel, 0 errors, 0 warnings"])
    assert not listening(port)
    # Released, not merely closed in this process: the daemon's own socket options bind it again.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))


def test_an_empty_tunnel_list_passes(check_bin, tmp_path):
    config = tmp_path / "c.json"
    config.write_text('# Nothing to run yet.\n{\n    "tunnels": []\n}\n')
    status, out, _ = check(check_bin, config)
    assert (status, out.splitlines()) == (0, [f"{config}: 0 tunnels, 0 errors, 0 warnings"])


BAD_ARGUMENTS = [
    (["--bogus"], "unknown option: --bogus"),
    (["--config"], "option --config needs a value"),
    (["--config="], "option --config needs a file name"),
    (["--expiry-days", "soon"], 'invalid value "soon" for option --expiry-days: expected 0 to 3650'),
    (["--expiry-days=-1"], 'invalid value "-1" for option --expiry-days: expected 0 to 3650'),
    (["--no-bind=yes"], "option --no-bind takes no value"),
    (["--version=1"], "option --version takes no value"),
    (["config.json"], "unexpected argument: config.json"),
]


@pytest.mark.parametrize("args, problem", BAD_ARGUMENTS, ids=[" ".join(c[0]) for c in BAD_ARGUMENTS])
def test_bad_arguments_exit_2_with_the_usage_line(check_bin, args, problem):
    p = run(check_bin, *args)
    assert p.returncode == 2
    assert p.stdout == b""
    assert p.stderr.decode() == (f"vextrolan-check: {problem}\n"
                                 "Usage: vextrolan-check [--config FILE] [--no-bind] [--expiry-days N]\n")


def test_version_is_the_daemons_version_line(vextrolan, check_bin):
    daemon = run(vextrolan, "--version", "--mono")
    check_version = run(check_bin, "--version")
    assert (daemon.returncode, check_version.returncode) == (0, 0)
    # The daemon's banner is its version line between blank lines.
    [line] = [text for text in daemon.stdout.decode().splitlines() if text]
    assert line.startswith("Vextrolan (version ")
    assert check_version.stdout.decode() == line + "\n"
    assert check_version.stderr == b""


def test_help_explains_and_exits_0(check_bin):
    p = run(check_bin, "--help")
    assert p.returncode == 0
    text = p.stdout.decode()
    assert text.startswith("Usage: vextrolan-check [--config FILE] [--no-bind] [--expiry-days N]\n\n")
    for option in ("--config FILE", "--no-bind", "--expiry-days N", "--version", "Exit status: 0"):
        assert option in text


# The line each fault of "proxy-sources" is placed at, and its text after "settings is invalid: ".
PROXY_SOURCES = [
    ("entry", '"proxy-protocol": true,\n        "proxy-sources": [\n            "10.0.0.0/8",\n'
              '            "10.0.0.1/8"\n        ]', 9,
     '"proxy-sources" entry "10.0.0.1/8": bits are set past the prefix length; the network is 10.0.0.0/8'),
    ("no-proxy", '"proxy-sources": [ "10.0.0.0/8" ]', 6, '"proxy-sources" needs "proxy-protocol": true'),
]


@pytest.mark.parametrize("listen_keys, line, error", [c[1:] for c in PROXY_SOURCES], ids=[c[0] for c in PROXY_SOURCES])
def test_invalid_proxy_sources_are_an_error_at_their_line(check_bin, tmp_path, listen_keys, line, error):
    port = free_port()
    config = tmp_path / "c.json"
    config.write_text('{\n  "tunnels": [\n    {\n      "listen": {\n        "address": "127.0.0.1", '
                      f'"port": {port},\n        {listen_keys}\n      }},\n'
                      '      "connect": { "address": "127.0.0.1", "port": 9 }\n    }\n  ]\n}\n')
    status, out, _ = check(check_bin, config, "--no-bind")
    assert status == 1
    assert out.splitlines() == [
        f"{config}:{line}: error: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> listen settings is invalid: {error}",
        f"{config}: 1 tunnel, 1 error, 0 warnings (listen addresses not bound)"]

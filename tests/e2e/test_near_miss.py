"""Unknown keys and policy words when the tunnels start (foreground or the launching parent). A near
miss is told once, with what was probably meant, the place and the file; far-off unknown keys stay
silent. A near miss of a security key and an unknown client-auth or client-verify word stop the
start instead, before any certificate is read or a copy started, and vextrolan-check reports them as
errors at their lines."""
import pytest

from helpers import (Daemon, client_context, connect, echo_over_tls, free_port, listen, run, tunnel_name,
                     write_config)


def typo_config(port, backend):
    return {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "adress": "0.0.0.0",
                                    "custon": "minVersion: tls1.2", "client-auth": " NO ",
                                    "comment": "far from every key"},
                         "connect": {"address": "127.0.0.1", "port": backend, "tiemout": 5,
                                     "server-verify": "Skp", "x-later-version": 1}}],
            "usr": "nobody"}


def expected_warnings(path):
    return [f'WARNING: Unknown key "adress" in tunnels[0].listen of file {path}; did you mean "address"?',
            f'WARNING: Unknown key "custon" in tunnels[0].listen of file {path}; did you mean "custom"?',
            f'WARNING: Unknown key "tiemout" in tunnels[0].connect of file {path}; did you mean "timeout"?',
            f'WARNING: Unknown key "usr" in the top level of file {path}; did you mean "user"?',
            f'WARNING: Unknown server-verify word "Skp" in tunnels[0].connect of file {path}; did you mean "skip"?']


def warning_lines(stderr):
    return [line for line in stderr.decode().splitlines() if line.startswith("WARNING: Unknown")]


def test_foreground_names_each_near_miss_and_stays_silent_on_far_keys(daemon, tmp_path):
    cfg = write_config(tmp_path / "typos.json", typo_config(free_port(), free_port()))
    d = daemon(cfg)
    assert d.stop() == 0
    # The key and word warnings come before the tunnels start, keys first in document order.
    assert warning_lines(d.stderr) == expected_warnings(cfg)
    assert d.stderr.index(b"Unknown") < d.stderr.index(b"SUCCESS: Start successfully.")


def test_showcfg_says_nothing_of_unknown_keys(vextrolan, tmp_path):
    cfg = write_config(tmp_path / "typos.json", typo_config(free_port(), free_port()))
    p = run(vextrolan, "--showcfg", "--mono", "--config", cfg)
    assert p.returncode == 0, p.stderr
    assert b"Unknown" not in p.stderr + p.stdout


def test_the_background_copy_does_not_repeat_them(sandbox, runs, echo):
    body = typo_config(free_port(), echo.port)
    del body["usr"]
    cfg = sandbox.config(body)
    r = Daemon([sandbox.exe, "--mono", "--show-pid", "--config", cfg], env=sandbox.env(), cwd=sandbox.root)
    runs.append(r)
    assert r.finish() == 0, r.stderr
    # close() stops the copy.
    r.copy_pid()
    r.wait_for("Start successfully.")
    assert warning_lines(r.stderr) == expected_warnings(cfg)[:3] + expected_warnings(cfg)[4:]


AUTH_WORDS = "request, any, optional, required, none"
# (id, side, key, value, message, error): each stops the start with status 2, "ABORTED: " and the
# message, then the error on its own line when there is one. "PAIRS" stands for the run's server
# certificate and key, "CA" for its CA file; {cfg} is the file, {name} the tunnel's name.
REFUSED = [
    ("listen certs", "listen", "certz", "PAIRS",
     'Unknown key "certz" in tunnels[0].listen of file {cfg}; did you mean "certs"?', None),
    ("listen client-auth swapped", "listen", "client-auht", "required",
     'Unknown key "client-auht" in tunnels[0].listen of file {cfg}; did you mean "client-auth"?', None),
    ("listen client-verify", "listen", "client-verfy", "cert",
     'Unknown key "client-verfy" in tunnels[0].listen of file {cfg}; did you mean "client-verify"?', None),
    ("listen ca", "listen", "cas", "CA",
     'Unknown key "cas" in tunnels[0].listen of file {cfg}; did you mean "ca"?', None),
    ("listen proxy-sources", "listen", "proxy-source", ["127.0.0.1"],
     'Unknown key "proxy-source" in tunnels[0].listen of file {cfg}; did you mean "proxy-sources"?', None),
    ("connect tls swapped", "connect", "tsl", True,
     'Unknown key "tsl" in tunnels[0].connect of file {cfg}; did you mean "tls"?', None),
    ("connect ca", "connect", "CA_", "CA",
     'Unknown key "CA_" in tunnels[0].connect of file {cfg}; did you mean "ca"?', None),
    ("connect certs", "connect", "cert", "PAIRS",
     'Unknown key "cert" in tunnels[0].connect of file {cfg}; did you mean "certs"?', None),
    # Far from every word, on a TLS listener and on a plain one; near misses are refused too.
    ("client-auth far", "listen", "client-auth", "mandatory", "Tunnel {name} listen settings is invalid.",
     f'unknown client-auth word "mandatory"; allowed: {AUTH_WORDS}'),
    ("client-auth plain listener", "listen", "client-auth", "Requird", "Tunnel {name} listen settings is invalid.",
     f'unknown client-auth word "Requird"; allowed: {AUTH_WORDS}'),
    ("client-verify", "listen", "client-verify", "pin", "Tunnel {name} listen settings is invalid.",
     'unknown client-verify word "pin"; allowed: cert, none'),
]
# What strict mode warns of instead, before it ends with status 3 as it always has.
STRICT_WORDS = {
    "client-auth far": 'Unknown client-auth word "mandatory" in tunnels[0].listen of file {cfg}.',
    "client-auth plain listener":
        'Unknown client-auth word "Requird" in tunnels[0].listen of file {cfg}; did you mean "required"?',
    "client-verify": 'Unknown client-verify word "pin" in tunnels[0].listen of file {cfg}.',
}


def refused_config(pki, case_id, side, key, value, **top):
    stand_in = {"PAIRS": [{"cert": pki.server[0], "key": pki.server[1]}], "CA": [pki.ca_cert]}
    t = {"listen": listen(free_port()), "connect": connect(free_port())}
    t[side][key] = stand_in.get(value, value) if isinstance(value, str) else value
    if case_id == "client-auth far":
        t["listen"]["certs"] = stand_in["PAIRS"]
    return {"tunnels": [t], **top}, tunnel_name(t)


@pytest.mark.parametrize("mode", ["foreground", "background"])
@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_any_file_is_written(sandbox, runs, pki, mode, case):
    case_id, side, key, value, message, error = case
    body, name = refused_config(pki, case_id, side, key, value)
    cfg = sandbox.config(body)
    argv = [sandbox.exe, "--mono", "--show-pid", "--config", cfg] + (["--foreground"] if mode == "foreground" else [])
    r = Daemon(argv, env=sandbox.env(), cwd=sandbox.root)
    runs.append(r)
    status = r.finish()
    if status == 0 and mode == "background":
        r.copy_pid()  # a copy that should not exist is stopped by close()
    expected = "ABORTED: " + message.format(cfg=cfg, name=name) + "\n"
    if error:
        expected += f"         Error: {error}.\n"
    assert (status, r.stderr.decode()) == (2, expected)
    # No hand-over file was made.
    assert list(sandbox.tmp.iterdir()) == []


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_strict_mode_still_ends_with_status_3(vextrolan, tmp_path, pki, case):
    case_id, side, key, value, message, _ = case
    body, _ = refused_config(pki, case_id, side, key, value, strict=True)
    cfg = write_config(tmp_path / "strict.json", body)
    p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    warned = STRICT_WORDS.get(case_id, message).format(cfg=cfg)
    assert (p.returncode, p.stderr.decode()) == (
        3, f"WARNING: {warned}\nABORTED: Strict mode: 1 unknown keys or words in configuration file {cfg}.\n")


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_the_check_reports_each_refusal_as_an_error_at_its_line(check_bin, tmp_path, pki, case):
    case_id, side, key, value, message, error = case
    body, name = refused_config(pki, case_id, side, key, value)
    cfg = write_config(tmp_path / "refused.json", body)
    lines = cfg.read_text().splitlines()
    side_at = next(i for i, line in enumerate(lines) if f'"{side}": {{' in line)
    line = next(i for i, text in enumerate(lines) if i > side_at and f'"{key}":' in text) + 1
    text = message.format(cfg=cfg, name=name)
    if error:
        text = text.rstrip(".") + ": " + error
    p = run(check_bin, "--config", cfg, "--no-bind", "--expiry-days", "0")
    assert (p.returncode, p.stdout.decode().splitlines()) == (
        1, [f"{cfg}:{line}: error: {text}", f"{cfg}: 1 tunnel, 1 error, 0 warnings (listen addresses not bound)"])


def test_near_miss_warnings_come_first_and_no_certificate_is_read(vextrolan, tmp_path):
    t = {"listen": listen(free_port(), certs=[("missing.pem", "missing.key")], adress="x",
                          **{"client-auth": "mandatory"}),
         "connect": connect(free_port())}
    cfg = write_config(tmp_path / "order.json", {"tunnels": [t]})
    p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    assert (p.returncode, p.stderr.decode()) == (2, (
        f'WARNING: Unknown key "adress" in tunnels[0].listen of file {cfg}; did you mean "address"?\n'
        f"ABORTED: Tunnel {tunnel_name(t)} listen settings is invalid.\n"
        f'         Error: unknown client-auth word "mandatory"; allowed: {AUTH_WORDS}.\n'))


# Words that ask for no certificate or pin nothing, with the client that then gets through: none, or
# one whose certificate no configured CA issued. Comment keys stand beside them everywhere.
SILENT = [
    ({"client-auth": "no"}, None),
    ({"client-auth": " NONE "}, None),
    ({"client-auth": "", "client-verify": ""}, None),
    ({"client-auth": "any", "client-verify": "none"}, "client_untrusted"),
    ({"client-auth": "any", "client-verify": " None"}, "client_untrusted"),
]


@pytest.mark.parametrize("words,client", SILENT, ids=[repr(w) for w, _ in SILENT])
def test_words_that_ask_for_nothing_start_silently(daemon, pki, echo, words, client):
    port = free_port()
    notes = {"_note": "kept for the operators", "comment": "far from every key"}
    d = daemon({"tunnels": [{"listen": listen(port, [pki.server], ca=[pki.ca_cert], **words, **notes),
                             "connect": connect(echo.port, **notes)}], **notes})
    pair = pki.client_untrusted if client else (None, None)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, *pair))
    assert reply == b"ping", facts
    assert b"WARNING" not in d.stderr

"""vextrolan-check and the daemon's start judge a configuration alike: what the start refuses, the
check reports as an error at the line of the refused value; what the check passes, the daemon starts."""
import pytest

from helpers import Daemon, connect, free_port, listen, run, write_config


def refusing_config(case, pki):
    port, bport = free_port(), free_port()
    tunnel = {"listen": listen(port), "connect": connect(bport)}
    top = {}
    if case == "threads":
        top["threads"] = 0
    elif case == "metrics-port":
        top["metrics"] = {"address": "127.0.0.1", "port": 0}
    elif case == "handshake-timeout":
        tunnel["listen"]["handshake-timeout"] = -5
    elif case == "max-connections":
        tunnel["listen"]["max-connections"] = -1
    elif case == "idle-timeout":
        tunnel["connect"]["idle-timeout"] = -2
    elif case == "proxy-protocol":
        tunnel["connect"]["proxy-protocol"] = "v3"
    elif case == "listen-custom":
        tunnel["listen"] = listen(port, [pki.server], custom="minVersion: tls9")
    elif case == "connect-custom":
        tunnel["connect"] = connect(bport, tls=True, custom="cipherSuites: nope")
    return {**top, "tunnels": [tunnel]}


# (case, key whose line the check names, the daemon's abort, its error line)
REFUSED = [
    ("threads", "threads", "The threads setting is invalid.", '"threads" must be 1 to 1024, not 0'),
    ("metrics-port", "metrics", "The metrics settings are invalid.", '"metrics" port must be 1 to 65535, not 0'),
    ("handshake-timeout", "handshake-timeout", "Tunnel {name} listen settings is invalid.",
     '"handshake-timeout" must be 0 or more, not -5'),
    ("max-connections", "max-connections", "Tunnel {name} listen settings is invalid.",
     '"max-connections" must be 0 or more, not -1'),
    ("idle-timeout", "idle-timeout", "Tunnel {name} connect settings is invalid.",
     '"idle-timeout" must be 0 or more, not -2'),
    ("proxy-protocol", "proxy-protocol", "Tunnel {name} connect settings is invalid.",
     '"proxy-protocol" must be "v1" or "v2", not "v3"'),
    ("listen-custom", "custom", "Tunnel {name} listen settings is invalid.",
     'Invalid custom setting: "minVersion: tls9"'),
    ("connect-custom", "custom", "Tunnel {name} connect settings is invalid.",
     'Invalid custom setting: "cipherSuites: nope"'),
]


def line_of(text, key):
    return next(n for n, line in enumerate(text.splitlines(), 1) if f'"{key}":' in line)


@pytest.mark.parametrize("case, key, abort, error", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_the_start_refuses_the_check_reports_at_its_line(vextrolan, check_bin, pki, tmp_path, case, key,
                                                              abort, error):
    config = refusing_config(case, pki)
    path = write_config(tmp_path / "config.json", config)
    t = config["tunnels"][0]
    name = f"<127.0.0.1:{t['listen']['port']} -> 127.0.0.1:{t['connect']['port']}>"
    message = abort.format(name=name)

    with Daemon.foreground(vextrolan, path) as d:
        d.proc.wait(timeout=15)
        code = d.stop()
    assert code == 2, d.stderr
    assert f"ABORTED: {message}\n         Error: {error}.\n".encode() in d.stderr

    p = run(check_bin, "--config", path, "--no-bind")
    out = p.stdout.decode()
    expected = f"{path}:{line_of(path.read_text(), key)}: error: {message[:-1]}: {error}"
    assert p.returncode == 1, out
    assert expected in out.splitlines(), out


PASSED = {
    "plain": lambda pki, port, bport: {"tunnels": [{"listen": listen(port), "connect": connect(bport)}]},
    "limits-and-threads": lambda pki, port, bport: {
        "threads": 2,
        "tunnels": [{"listen": listen(port, **{"handshake-timeout": 0, "max-connections": 5, "proxy-protocol": True}),
                     "connect": connect(bport, **{"idle-timeout": 30, "proxy-protocol": "V2"})}]},
    "tls-both-sides": lambda pki, port, bport: {
        "metrics": {"address": "127.0.0.1", "port": free_port()},
        "tunnels": [{"listen": listen(port, [pki.server], custom="minVersion: tls1.2"),
                     "connect": connect(bport, tls=True, custom="minVersion: tls1.3")}]},
}


@pytest.mark.parametrize("case", sorted(PASSED))
def test_what_the_check_passes_starts(vextrolan, check_bin, pki, tmp_path, case):
    port = free_port()
    path = write_config(tmp_path / "config.json", PASSED[case](pki, port, free_port()))
    p = run(check_bin, "--config", path)
    assert p.returncode == 0, p.stdout.decode()
    with Daemon.foreground(vextrolan, path) as d:
        d.started(ports=(port,))
        assert d.stop() == 0
    assert b"ABORTED" not in d.stderr and b"WARNING" not in d.stderr, d.stderr

"""drain-timeout: a stop closes the listeners, tells the service manager, and lets the open
connections finish for that long; another terminating signal or SIGQUIT ends the process at once;
the connections of a tunnel a reload removed end once that long has passed."""
import os
import signal
import socket
import time

import pytest

from helpers import (Daemon, connect, exchange, free_port, listen, recv_exactly, recv_until_closed, run,
                     write_config)


def drain_config(port, echo_port, drain, **top):
    config = {"tunnels": [{"listen": listen(port), "connect": connect(echo_port)}], **top}
    if drain is not None:
        config["drain-timeout"] = drain
    return config


@pytest.fixture
def notify(tmp_path):
    """A datagram socket standing in for the service manager's; yields (NOTIFY_SOCKET value, socket)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    where = str(tmp_path / "notify")
    s.bind(where)
    s.settimeout(10)
    yield where, s
    s.close()


def start(vextrolan, tmp_path, runs, config, env=None):
    d = Daemon.foreground(vextrolan, write_config(tmp_path / f"c{len(runs)}.json", config), env=env)
    runs.append(d)
    return d.started(ports=[t["listen"]["port"] for t in config["tunnels"]])


def held_connection(port):
    """A client whose relay is up: one exchange has gone through."""
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"first")
    assert recv_exactly(c, 5) == b"first"
    return c


def wait_stopping(sock):
    # Sent once every listener is closed: from here new clients are refused.
    while sock.recv(100) != b"STOPPING=1":
        pass


def test_a_stop_refuses_new_clients_and_waits_for_the_open_ones(vextrolan, tmp_path, runs, echo, notify):
    where, sock = notify
    port = free_port()
    d = start(vextrolan, tmp_path, runs, drain_config(port, echo.port, 30),
              env={**os.environ, "NOTIFY_SOCKET": where})
    assert sock.recv(100) == b"READY=1"
    with held_connection(port) as c:
        os.kill(d.proc.pid, signal.SIGTERM)
        wait_stopping(sock)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        # The open relay goes on relaying, both ways, for as long as it lasts.
        time.sleep(0.3)
        for chunk in (b"during", b"the drain" * 1000):
            c.sendall(chunk)
            assert recv_exactly(c, len(chunk)) == chunk
        assert d.proc.poll() is None
        ended_at = time.monotonic()
    # The last connection has ended: so does the process, long before its time-out.
    assert d.proc.wait(10) == 0
    assert time.monotonic() - ended_at < 3
    assert d.stdout.endswith(b"\n")
    assert b"ABORTED" not in d.stderr


def test_a_stop_ends_the_process_once_the_timeout_has_passed(vextrolan, tmp_path, runs, echo):
    port = free_port()
    d = start(vextrolan, tmp_path, runs, drain_config(port, echo.port, 2))
    with held_connection(port) as c:
        signalled = time.monotonic()
        os.kill(d.proc.pid, signal.SIGTERM)
        assert d.proc.wait(10) == 0
        took = time.monotonic() - signalled
        assert 1.8 <= took < 5, took
        # The connection ended with the process.
        c.settimeout(5)
        assert recv_until_closed(c) == b""
    assert d.stdout.endswith(b"\n")


# (id, drain-timeout, signals sent; the process ends at once after the last, and not before it)
AT_ONCE = [
    ("unset", None, [signal.SIGTERM]),
    ("zero", 0, [signal.SIGTERM]),
    ("zero-interrupt", 0, [signal.SIGINT]),
    ("quit", 30, [signal.SIGQUIT]),
    ("second-terminate", 30, [signal.SIGTERM, signal.SIGTERM]),
    ("interrupt-then-terminate", 30, [signal.SIGINT, signal.SIGTERM]),
    ("terminate-then-quit", 30, [signal.SIGTERM, signal.SIGQUIT]),
]


@pytest.mark.parametrize("drain, signals", [c[1:] for c in AT_ONCE], ids=[c[0] for c in AT_ONCE])
def test_which_signals_end_the_process_at_once(vextrolan, tmp_path, runs, echo, drain, signals):
    port = free_port()
    d = start(vextrolan, tmp_path, runs, drain_config(port, echo.port, drain))
    with held_connection(port):
        for sig in signals[:-1]:
            os.kill(d.proc.pid, sig)
            time.sleep(0.5)
            assert d.proc.poll() is None, "the drain ended before its connection or its time-out"
        signalled = time.monotonic()
        os.kill(d.proc.pid, signals[-1])
        assert d.proc.wait(10) == 0
        assert time.monotonic() - signalled < 3
    assert d.stdout.endswith(b"\n")


def test_a_hangup_during_the_drain_changes_nothing(vextrolan, tmp_path, runs, echo):
    port = free_port()
    d = start(vextrolan, tmp_path, runs, drain_config(port, echo.port, 30))
    with held_connection(port) as c:
        os.kill(d.proc.pid, signal.SIGTERM)
        time.sleep(0.3)
        os.kill(d.proc.pid, signal.SIGHUP)
        time.sleep(0.3)
        assert d.proc.poll() is None
        c.sendall(b"still")
        assert recv_exactly(c, 5) == b"still"
    assert d.proc.wait(10) == 0
    assert b"reload" not in d.stderr


@pytest.mark.parametrize("value, status, message", [
    (-1, 2, b'"drain-timeout" must be 0 or more, not -1'),
    ("5", 3, b'json: cannot decode string into "drain-timeout" (integer expected)'),
    (1.5, 3, b'json: cannot decode number into "drain-timeout" (integer expected)'),
], ids=["negative", "string", "fraction"])
def test_an_invalid_drain_timeout_stops_the_start(vextrolan, tmp_path, echo, value, status, message):
    cfg = write_config(tmp_path / "c.json", drain_config(free_port(), echo.port, value))
    p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    assert p.returncode == status, p.stderr
    assert message in p.stderr
    assert b"Start successfully." not in p.stderr
    if status == 2:
        assert b"ABORTED: The drain-timeout setting is invalid.\n" in p.stderr


@pytest.mark.parametrize("key, value, shown", [
    ("drain-timeout", 7, b'"drain-timeout": 7'),
    ("Drain-Timeout", 7, b'"drain-timeout": 7'),
    ("drain-timeout", None, None),
], ids=["set", "any-case", "null"])
def test_drain_timeout_is_shown_only_when_set(vextrolan, tmp_path, echo, key, value, shown):
    cfg = write_config(tmp_path / "c.json", {**drain_config(free_port(), echo.port, None), key: value})
    out = run(vextrolan, "--showcfg", "--mono", "--config", cfg).stdout
    if shown is None:
        assert b"drain-timeout" not in out
    else:
        assert shown in out


@pytest.mark.parametrize("drain", [1, 0], ids=["bounded", "unbounded"])
def test_a_removed_tunnels_connections_end_after_the_drain_timeout(vextrolan, tmp_path, runs, echo, drain):
    kept, removed = free_port(), free_port()
    tunnels = [{"listen": listen(p), "connect": connect(echo.port)} for p in (kept, removed)]
    path = write_config(tmp_path / "c.json", {"tunnels": tunnels, "drain-timeout": drain, "connection-log": True})
    d = Daemon.foreground(vextrolan, path)
    runs.append(d)
    d.started(ports=[kept, removed])
    with held_connection(removed) as c:
        write_config(path, {"tunnels": tunnels[:1], "drain-timeout": drain, "connection-log": True})
        os.kill(d.proc.pid, signal.SIGHUP)
        d.wait_for(b"Configuration reloaded: 0 tunnels added, 1 removed, 0 changed, 1 kept.")
        c.sendall(b"after")
        assert recv_exactly(c, 5) == b"after"
        time.sleep(2.5)
        c.settimeout(5)
        if drain:
            assert recv_until_closed(c) == b""
            d.wait_for(b"end=drain")
        else:
            c.sendall(b"still")
            assert recv_exactly(c, 5) == b"still"
    # The kept tunnel's connections are untouched.
    assert exchange(kept) == b"ping"
    assert d.stop() == 0


def test_clients_the_kernel_accepted_before_a_stop_are_served(vextrolan, tmp_path, runs, echo):
    """Closing a listener resets the connections in its backlog, which a load balancer has already
    counted as made; a stop takes them first. The process is held stopped while they queue, so the
    stop finds them still in the backlog."""
    port = free_port()
    d = start(vextrolan, tmp_path, runs, drain_config(port, echo.port, 30))
    os.kill(d.proc.pid, signal.SIGSTOP)
    clients = []
    try:
        for _ in range(100):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            clients[-1].sendall(b"queued")
        os.kill(d.proc.pid, signal.SIGTERM)
    finally:
        os.kill(d.proc.pid, signal.SIGCONT)
    for c in clients:
        with c:
            assert recv_exactly(c, 6) == b"queued"
    assert d.proc.wait(10) == 0

"""Standard error of a running daemon: a log reader that stops reading stops no tunnel (lines are
dropped and counted instead), the journal's priority prefixes only when standard error is the
journal's stream, and NO_COLOR as --mono."""
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from helpers import Daemon, connect, free_port, listen, run, tunnel_name, wait_listening, write_config

STAMP = rb"ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
DROPPED = re.compile(rb"^WARNING: (\d+) log lines were dropped\.$", re.M)


def dropped_counter(port):
    body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read()
    return int(re.search(rb"^vextrolan_log_lines_dropped_total (\d+)$", body, re.M).group(1))


def ping(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"ping")
        got = b""
        while len(got) < 4:
            chunk = s.recv(4 - len(got))
            assert chunk, "closed before the echo"
            got += chunk
        assert got == b"ping"


def test_a_stopped_log_reader_stops_no_tunnel_and_every_lost_line_is_counted(vextrolan, echo, tmp_path):
    """Standard error is a FIFO whose reader (cat) is stopped for 20 s while clients keep connecting
    to both tunnels: every connection is served, and once cat reads again the log lines it shows plus
    the dropped-lines warnings' counts are every connection, the counts agreeing with the counter."""
    ports, metrics = [free_port(), free_port()], free_port()
    path = write_config(tmp_path / "c.json", {
        "connection-log": True, "metrics": {"address": "127.0.0.1", "port": metrics},
        "tunnels": [{"listen": listen(p), "connect": connect(echo.port)} for p in ports]})
    fifo, copied = tmp_path / "err.fifo", tmp_path / "err.txt"
    os.mkfifo(fifo)
    with open(copied, "wb") as out:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=out)
    err = os.open(fifo, os.O_WRONLY)
    proc = subprocess.Popen([str(vextrolan), "--foreground", "--mono", "--config", str(path)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    os.close(err)
    try:
        wait_listening(*ports, metrics, proc=proc)
        os.kill(reader.pid, signal.SIGSTOP)
        served, failures = {p: [] for p in ports}, []
        start = time.monotonic()

        stop = threading.Event()

        def client(n):
            while not stop.is_set():
                now = time.monotonic()
                port = ports[n % 2]
                n += 1
                try:
                    ping(port)
                except (OSError, AssertionError) as e:
                    failures.append((port, now - start, repr(e)))
                    return
                served[port].append(time.monotonic() - start)

        clients = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        for c in clients:
            c.start()
        # 20 s of lines, and on a slow machine more, until the queue has had to drop some.
        time.sleep(20)
        while time.monotonic() - start < 60 and dropped_counter(metrics) == 0 and not failures:
            time.sleep(0.5)
        stop.set()
        for c in clients:
            c.join()
        assert not failures, failures[:3]
        for p in ports:
            assert served[p] and served[p][-1] > 19, (p, len(served[p]))
        made = sum(len(s) for s in served.values())
        time.sleep(1)  # the last connections end and log
        lost = dropped_counter(metrics)  # the endpoint answers while the reader is stopped
        assert lost > 0, made  # far more than 1 MiB of lines were written
        os.kill(reader.pid, signal.SIGCONT)
        assert proc.send_signal(signal.SIGTERM) is None and proc.wait(timeout=20) == 0
        reader.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if reader.poll() is None:
            os.kill(reader.pid, signal.SIGCONT)
            reader.kill()
            reader.wait()
    text = copied.read_bytes()
    logged = len(re.findall(rb"^" + STAMP + rb"CONN ", text, re.M))
    told = [int(n) for n in DROPPED.findall(text)]
    assert told and sum(told) == lost, (told, lost)
    assert logged + lost == made, (logged, lost, made)


def test_a_burst_of_a_thousand_connections_logs_every_one(daemon, echo):
    port = free_port()
    t = {"listen": listen(port), "connect": connect(echo.port)}
    d = daemon({"connection-log": True, "tunnels": [t]})
    started = time.monotonic()
    for _ in range(1000):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert time.monotonic() - started < 5
    line = re.compile(STAMP + rb'CONN tunnel="' + re.escape(tunnel_name(t).encode()) + rb'" client=\S+ .* end=client\n')
    deadline = time.monotonic() + 15
    while len(line.findall(d.stderr)) < 1000 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.2)
    assert len(line.findall(d.stderr)) == 1000
    assert b"left_out" not in d.stderr and b"dropped" not in d.stderr


# What each kind of run writes to standard error, line by line without the journal's prefix, and
# the priority each line has there.
def dial_failure_run(vextrolan, tmp_path, **kw):
    port, dead = free_port(), free_port()
    t = {"listen": listen(port), "connect": connect(dead)}
    d = Daemon.foreground(vextrolan, write_config(tmp_path / "c.json", {"connection-log": True, "tunnels": [t]}), **kw)
    with d:
        d.started(ports=[port])
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        d.wait_for(b" end=dial ")
        assert d.stop() == 0
    name = re.escape(tunnel_name(t).encode())
    return d.stderr, [
        (6, re.escape(b"SUCCESS: Start successfully.")),
        (4, b"WARNING: Failed to dial to backend server: " + name + rb"\."),
        (4, re.escape(f"         Error: dial tcp 127.0.0.1:{dead}: connect: Connection refused.".encode())),
        (6, STAMP + b'CONN tunnel="' + name + rb'" client=\S+ duration=\S+ to_backend=0 to_client=0 end=dial reason=".*"'),
    ]


def abort_run(vextrolan, tmp_path, **kw):
    port = free_port()
    t = {"listen": listen(port, **{"max-connections": -3}), "connect": connect(free_port())}
    d = Daemon.foreground(vextrolan, write_config(tmp_path / "c.json", {"tunnels": [t]}), **kw)
    with d:
        assert d.finish() == 2
    return d.stderr, [
        (6, re.escape(b"SUCCESS: Start successfully.")),
        (3, re.escape(f"ABORTED: Tunnel {tunnel_name(t)} listen settings is invalid.".encode())),
        (3, re.escape(b'         Error: "max-connections" must be 0 or more, not -3.')),
    ]


@pytest.mark.parametrize("journal", ["own", "other inode", "unset"])
@pytest.mark.parametrize("scenario", [dial_failure_run, abort_run], ids=["runtime", "abort"])
def test_journal_priorities_only_when_standard_error_is_the_journal(vextrolan, tmp_path, scenario, journal):
    kw = {}
    if journal == "own":
        kw["journal_stream"] = True
    elif journal == "other inode":
        st = os.stat(tmp_path)
        kw["journal_stream"] = f"{st.st_dev}:{st.st_ino}"
    err, expected = scenario(vextrolan, tmp_path, **kw)
    lines = err.split(b"\n")
    assert lines[-1] == b"" and len(lines) - 1 == len(expected), err
    for line, (priority, pattern) in zip(lines, expected):
        prefix = re.escape(b"<%d>" % priority) if journal == "own" else b""
        assert re.fullmatch(prefix + pattern, line), (line, pattern)


@pytest.mark.parametrize("args", [["--version"], ["--showcfg"], ["--foreground"]], ids=["version", "showcfg", "abort"])
def test_no_color_gives_the_mono_bytes(vextrolan, tmp_path, args):
    t = {"listen": listen(free_port(), **{"max-connections": -3}), "connect": connect(free_port())}
    config = ["--config", write_config(tmp_path / "c.json", {"tunnels": [t]})] if args != ["--version"] else []
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}

    def output(*extra, **more):
        done = run(vextrolan, *args, *extra, *config, env={**env, **more})
        return done.returncode, done.stdout, done.stderr

    mono, coloured = output("--mono"), output()
    assert b"\x1b[" in coloured[1] + coloured[2] and b"\x1b[" not in mono[1] + mono[2]
    assert output(NO_COLOR="1") == mono
    assert output(NO_COLOR="") == coloured

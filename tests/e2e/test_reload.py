"""Reloading the configuration on SIGHUP: certificates rotated under load, a failed reload that
changes nothing, tunnels added, removed and changed, TLS tickets that outlive a reload, the
background copy re-reading its launcher's file as its own user, pass phrases, and what the service
manager is told."""
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import threading
import time

import pytest

from helpers import (NOBODY, Daemon, client_context, connect, exchange, free_port, listen, listening,
                     listening_ports, recv_exactly, write_config)
from pki import der_of

RELOADED = b"SUCCESS: Configuration reloaded: "
NOT_RELOADED = b"WARNING: Failed to reload configuration: "
needs_root = pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None, reason="needs root and a nobody user")


def outcomes(text):
    return text.count(RELOADED) + text.count(NOT_RELOADED)


def hang_up(d, pid=None, timeout=10):
    """Sends SIGHUP (to pid, by default the run's own process) and waits for the reload's last line;
    returns what the reload wrote to standard error."""
    before = d.stderr
    os.kill(pid or d.proc.pid, signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while outcomes(d.stderr) == outcomes(before):
        assert time.monotonic() < deadline, f"no reload outcome; stderr {d.stderr!r}"
        time.sleep(0.005)
    return d.stderr[len(before):]


def counts(added, removed, changed, kept):
    return RELOADED + b"%d tunnels added, %d removed, %d changed, %d kept.\n" % (added, removed, changed, kept)


def line_of(path, text, nth=1):
    """The 1-based number of the nth line of the file holding text."""
    found = [n for n, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1) if text in line]
    assert len(found) >= nth, f"{text!r} not in {path}"
    return found[nth - 1]


def assert_refused(out, path, line):
    """The reload failed at FILE:LINE: every line it wrote names a place, and the last is the refusal."""
    place = f"{path}:{line}: ".encode()
    lines = out.splitlines()
    assert lines[0].startswith(b"WARNING: " + place) and lines[-1].startswith(NOT_RELOADED + place), out
    assert lines[-1][len(NOT_RELOADED):] == lines[0][len(b"WARNING: "):] + b".", out
    assert all(re.match(rb"WARNING: /\S+:\d+: ", l) for l in lines[:-1]), out


def tls_tunnel(port, pair, backend_port):
    return {"listen": listen(port, [pair]), "connect": connect(backend_port)}


def served(port, ctx, session=None, payload=b"ping", tag=b""):
    """One exchange over TLS (through a backend that prefixes the tag): (peer certificate, reply,
    session, whether it was resumed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as t:
            t.sendall(payload)
            reply = recv_exactly(t, len(tag) + len(payload))
            return t.getpeercert(binary_form=True), reply, t.session, t.session_reused


def tagged_backend(backend, tag):
    """An echo backend that prefixes every reply with its tag, so a reply shows which one served."""
    def serve(conn):
        while data := conn.recv(65536):
            conn.sendall(tag + data)
    return backend(handler=serve)


def ask(sock, payload=b"ping"):
    """Sends on an open connection through a tagged backend and returns its tag."""
    sock.sendall(payload)
    reply = b""
    while not reply.endswith(payload):
        data = sock.recv(65536)
        assert data, reply
        reply += data
    return reply[:-len(payload)]


def tag_of(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        return ask(s)


# ---- certificates rotated under load -------------------------------------------------------------

@pytest.mark.parametrize("how", ["names-the-other-pair", "files-rewritten"])
def test_certificate_rotation_under_load(daemon, echo, pki, tmp_path, how):
    """Twenty reloads switch the listener between two certificates for the same name while clients
    keep connections open and others connect afresh: nothing fails, and every connection made after a
    reload has completed sees the certificate it installed."""
    pairs = [pki.issue("rotate_a", "localhost"), pki.issue("rotate_b", "localhost")]
    ders = [der_of(c) for c, _ in pairs]
    assert ders[0] != ders[1]
    live = (str(tmp_path / "live.pem"), str(tmp_path / "live.key"))
    port, cfg = free_port(), tmp_path / "rotate.json"

    def install(i):
        if how == "files-rewritten":
            for src, dst in zip(pairs[i], live):
                shutil.copyfile(src, dst)
        write_config(cfg, {"tunnels": [tls_tunnel(port, live if how == "files-rewritten" else pairs[i], echo.port)]})

    install(0)
    d = daemon(cfg, ports=[port])
    ctx = client_context(pki.ca_cert)
    stop, failures = threading.Event(), []
    deadline = time.monotonic() + 60
    fresh = []  # (monotonic times before connecting and after the exchange, certificate seen)
    kept_alive = []  # (certificate at the start, exchanges, time of the last one)

    def keep_alive():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as t:
                    cert, n = t.getpeercert(binary_form=True), 0
                    while not stop.is_set() and time.monotonic() < deadline:
                        msg = b"%08d" % n * 64
                        t.sendall(msg)
                        assert recv_exactly(t, len(msg)) == msg
                        n += 1
                    kept_alive.append((cert, n, time.monotonic()))
        except (OSError, AssertionError) as e:
            failures.append(("keep-alive", e))

    def new_connections():
        while not stop.is_set() and time.monotonic() < deadline:
            started = time.monotonic()
            try:
                cert, reply, _, _ = served(port, ctx)
                assert reply == b"ping", reply
                fresh.append((started, time.monotonic(), cert))
            except (OSError, AssertionError) as e:
                failures.append(("new connection", e))

    workers = [threading.Thread(target=keep_alive) for _ in range(4)]
    workers += [threading.Thread(target=new_connections) for _ in range(2)]
    for w in workers:
        w.start()
    reloads = []  # (SIGHUP sent, reload seen complete, certificate installed)
    try:
        time.sleep(0.1)
        for k in range(1, 21):
            install(k % 2)
            sent = time.monotonic()
            out = hang_up(d)
            reloads.append((sent, time.monotonic(), k % 2))
            assert out == counts(0, 0, 1, 0), out
            assert served(port, ctx)[0] == ders[k % 2]
            time.sleep(0.05)
    finally:
        stop.set()
        for w in workers:
            w.join(30)
    assert not failures, failures[:5]
    assert len(kept_alive) == 4 and all(cert == ders[0] for cert, _, _ in kept_alive)
    # Each long-lived connection went on exchanging after the last reload.
    assert all(n > 0 and last > reloads[-1][1] for _, n, last in kept_alive), kept_alive
    assert len(fresh) > 20
    checked = 0
    for started, ended, cert in fresh:
        assert cert in ders
        # A connection made wholly between one reload's completion and the next one's signal.
        done = [r for r in reloads if r[1] <= started]
        if done and not any(done[-1][0] < r[0] < ended for r in reloads):
            assert cert == ders[done[-1][2]], (started, ended, done[-1])
            checked += 1
    assert checked > 20


# ---- a failed reload changes nothing -------------------------------------------------------------

def _syntax_error(files, pki):
    # A comma missing before "connect", on the included file's third line.
    files["more.json"] = '{\n  "listen": %s\n  "connect": %s\n}\n' % (json.dumps(files.plain["listen"]),
                                                                     json.dumps(files.plain["connect"]))
    return "more.json", '"connect"'


def _missing_key(files, pki):
    files.tls["listen"]["certs"][0]["key"] = str(files.dir / "missing.key")
    return "main.json", "missing.key"


def _wrong_key(files, pki):
    files.tls["listen"]["certs"][0]["key"] = pki.a_test[1]
    # The pair is named by its certificate.
    return "main.json", '"cert"'


def _setting(side, key, value):
    def change(files, pki):
        files.tls[side][key] = value
        return "main.json", f'"{key}"'
    return change


def _top(key, value):
    def change(files, pki):
        files.top[key] = value
        return "main.json", f'"{key}"'
    return change


def _port_in_use(files, pki):
    files.tls_extra = tls_tunnel(files.taken.getsockname()[1], pki.server, files.plain["connect"]["port"])
    # The added tunnel is the second in main.json.
    return "main.json", '"listen"', 2


class Files:
    """The configuration of the failed-reload cases: a TLS tunnel and the top-level keys in main.json,
    a plain tunnel in the included more.json."""

    def __init__(self, folder, tls, plain, taken):
        self.dir, self.tls, self.plain, self.taken = folder, tls, plain, taken
        self.top, self.tls_extra, self.texts = {}, None, {}

    def __setitem__(self, name, text):
        self.texts[name] = text

    def write(self):
        tunnels = [self.tls] + ([self.tls_extra] if self.tls_extra else []) + ["%INCLUDE%"]
        main = json.dumps({"tunnels": tunnels, **self.top}, indent=2).replace('"%INCLUDE%"', "%more.json")
        (self.dir / "main.json").write_text(main)
        (self.dir / "more.json").write_text(self.texts.get("more.json", json.dumps(self.plain, indent=2)))
        return self.dir / "main.json"


FAILED_RELOADS = {
    "syntax error in an included file": _syntax_error,
    "missing key file": _missing_key,
    "key of another certificate": _wrong_key,
    "handshake-timeout -1": _setting("listen", "handshake-timeout", -1),
    "max-connections -1": _setting("listen", "max-connections", -1),
    "idle-timeout -1": _setting("connect", "idle-timeout", -1),
    "connect proxy-protocol v3": _setting("connect", "proxy-protocol", "v3"),
    "threads 0": _top("threads", 0),
    "metrics port 0": _top("metrics", {"address": "127.0.0.1", "port": 0}),
    "invalid listen custom": _setting("listen", "custom", "tickets: 1"),
    "client-auth mandatory": _setting("listen", "client-auth", "mandatory"),
    "port in use for a new tunnel": _port_in_use,
}


@pytest.mark.parametrize("case", FAILED_RELOADS.values(), ids=FAILED_RELOADS.keys())
def test_failed_reload_changes_nothing(daemon, echo, pki, tmp_path, case):
    other = pki.issue("rotate_b", "localhost")
    tls_port, plain_port = free_port(), free_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        files = Files(tmp_path, tls_tunnel(tls_port, pki.server, echo.port), {"listen": listen(plain_port),
                      "connect": connect(echo.port)}, taken)
        d = daemon(files.write(), ports=[tls_port, plain_port])
        ports = listening_ports(d.proc.pid)
        # The refused file would serve the other certificate, were any of it taken.
        files.tls["listen"]["certs"] = [{"cert": other[0], "key": other[1]}]
        name, *where = case(files, pki)
        files.write()
        out = hang_up(d)
        assert_refused(out, tmp_path / name, line_of(tmp_path / name, *where))
        assert d.proc.poll() is None
        assert listening_ports(d.proc.pid) == ports
        ctx = client_context(pki.ca_cert)
        assert served(tls_port, ctx)[:2] == (der_of(pki.server[0]), b"ping")
        assert exchange(plain_port) == b"ping"
    # The process goes on reloading: the same change without the fault is taken.
    files = Files(tmp_path, tls_tunnel(tls_port, other, echo.port), {"listen": listen(plain_port),
                  "connect": connect(echo.port)}, None)
    files.write()
    assert hang_up(d) == counts(0, 0, 1, 1)
    assert served(tls_port, ctx)[0] == der_of(other[0])


# ---- tunnels added, removed and changed ----------------------------------------------------------

def test_added_removed_and_changed_tunnels(daemon, backend, pki, tmp_path):
    a, b = tagged_backend(backend, b"A:"), tagged_backend(backend, b"B:")
    changed, removed, added = free_port(), free_port(), free_port()
    cfg = tmp_path / "c.json"
    write_config(cfg, {"tunnels": [{"listen": listen(changed), "connect": connect(a.port)},
                                   {"listen": listen(removed), "connect": connect(a.port)}]})
    d = daemon(cfg, ports=[changed, removed])
    with socket.create_connection(("127.0.0.1", changed), timeout=5) as on_changed, \
            socket.create_connection(("127.0.0.1", removed), timeout=5) as on_removed:
        assert ask(on_changed) == ask(on_removed) == b"A:"
        write_config(cfg, {"tunnels": [{"listen": listen(changed), "connect": connect(b.port)},
                                       tls_tunnel(added, pki.server, a.port)]})
        assert hang_up(d) == counts(1, 1, 1, 0)
        assert tag_of(changed) == b"B:"
        # A TLS tunnel in a process that started with plain ones alone.
        assert served(added, client_context(pki.ca_cert), tag=b"A:")[1] == b"A:ping"
        assert not listening(removed)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", removed), timeout=5)
        # The connections made before go on with what they had.
        assert ask(on_changed, b"again") == b"A:"
        assert ask(on_removed, b"again") == b"A:"
    assert listening_ports(d.proc.pid) == {changed, added}


# ---- TLS tickets across a reload -----------------------------------------------------------------

@pytest.mark.parametrize("change", ["backend port", "nothing"])
def test_tls13_ticket_from_before_a_reload_resumes_after_it(daemon, backend, pki, tmp_path, change):
    first, second = tagged_backend(backend, b"1:"), tagged_backend(backend, b"2:")
    port, cfg = free_port(), tmp_path / "c.json"
    write_config(cfg, {"tunnels": [tls_tunnel(port, pki.server, first.port)]})
    d = daemon(cfg, ports=[port])
    ctx = client_context(pki.ca_cert, min_version=ssl.TLSVersion.TLSv1_3)
    _, reply, session, reused = served(port, ctx, tag=b"1:")
    assert reply == b"1:ping" and not reused and session.has_ticket
    if change == "backend port":
        write_config(cfg, {"tunnels": [tls_tunnel(port, pki.server, second.port)]})
    assert hang_up(d) == (counts(0, 0, 1, 0) if change == "backend port" else counts(0, 0, 0, 1))
    # Several connections, so that every thread of the daemon takes the ticket.
    for _ in range(2 * (os.cpu_count() or 1) + 4):
        _, reply, _, reused = served(port, ctx, session=session, tag=b"1:")
        assert reused
        assert reply == (b"2:ping" if change == "backend port" else b"1:ping")


# ---- the settings that change only with a restart ------------------------------------------------

@pytest.mark.parametrize("key,value", [("user", "nobody"), ("group", "users"), ("threads", 3),
                                       ("connection-log", True)])
def test_restart_only_settings_keep_their_values(daemon, backend, tmp_path, key, value):
    a, b = tagged_backend(backend, b"A:"), tagged_backend(backend, b"B:")
    port, cfg = free_port(), tmp_path / "c.json"
    write_config(cfg, {"tunnels": [{"listen": listen(port), "connect": connect(a.port)}], "threads": 2})
    d = daemon(cfg, ports=[port])
    threads = len(os.listdir(f"/proc/{d.proc.pid}/task"))
    write_config(cfg, {"tunnels": [{"listen": listen(port), "connect": connect(b.port)}], "threads": 2, key: value})
    assert hang_up(d) == b"WARNING: The %s setting changes only with a restart.\n" % key.encode() + counts(0, 0, 1, 0)
    # The rest of the file is taken.
    assert tag_of(port) == b"B:"
    assert len(os.listdir(f"/proc/{d.proc.pid}/task")) == threads


# ---- the background copy -------------------------------------------------------------------------

@needs_root
def test_copy_rereads_the_launchers_file_as_its_user(sandbox, runs, backend):
    """The copy, running as nobody, reads the file it was launched from again on SIGHUP; a file it
    may no longer read fails the reload and leaves the tunnel as it was."""
    a, b, c = (tagged_backend(backend, t) for t in (b"A:", b"B:", b"C:"))
    port = free_port()
    cfg = sandbox.config({"tunnels": [{"listen": listen(port), "connect": connect(a.port)}], "user": "nobody"})
    r, pid = sandbox.launch(cfg, runs, port)
    assert os.stat(f"/proc/{pid}").st_uid == NOBODY.pw_uid
    assert tag_of(port) == b"A:"

    sandbox.config({"tunnels": [{"listen": listen(port), "connect": connect(b.port)}], "user": "nobody"})
    assert hang_up(r, pid) == b"SUCCESS: Configuration reloaded: 0 tunnels added, 0 removed, 1 changed, 0 kept.\n"
    assert tag_of(port) == b"B:"

    sandbox.config({"tunnels": [{"listen": listen(port), "connect": connect(c.port)}], "user": "nobody"})
    cfg.chmod(0o600)
    out = hang_up(r, pid)
    assert out.startswith(b"WARNING: %s: Failed to read configuration file: %s" % (bytes(cfg), bytes(cfg))), out
    assert b"permission denied" in out.lower(), out
    assert out.splitlines()[-1].startswith(NOT_RELOADED), out
    assert tag_of(port) == b"B:"
    assert listening_ports(pid) == {port}


# ---- pass phrases --------------------------------------------------------------------------------

PASS_CASES = [
    # where the pass phrase comes from, whether the key file is encrypted anew before the reload, reloaded
    ("file", False, True),
    ("file", True, True),
    ("prompt", False, True),
    ("prompt", True, False),
]


@pytest.mark.parametrize("source,new_key_file,reloads", PASS_CASES,
                         ids=["in-file", "in-file-key-changed", "prompted", "prompted-key-changed"])
def test_encrypted_keys_across_a_reload(daemon, backend, pki, tmp_path, source, new_key_file, reloads):
    first, second = tagged_backend(backend, b"1:"), tagged_backend(backend, b"2:")
    key = tmp_path / "server.key"
    shutil.copyfile(pki.encrypted_key(pki.server[1], "right"), key)
    pair = {"cert": pki.server[0], "key": str(key), **({"passphrase": "right"} if source == "file" else {})}
    port, cfg = free_port(), tmp_path / "c.json"

    def write(backend_port):
        write_config(cfg, {"tunnels": [{"listen": {**listen(port), "certs": [pair]}, "connect": connect(backend_port)}]})

    write(first.port)
    d = daemon(cfg, ports=[port], stdin=b"right\n" if source == "prompt" else None)
    assert d.stderr.count(b"pass phrase: ") == (source == "prompt")
    ctx = client_context(pki.ca_cert)
    assert served(port, ctx, tag=b"1:")[:2] == (der_of(pki.server[0]), b"1:ping")

    if new_key_file:
        # The same key under the same pass phrase, encrypted anew: another text.
        again = pki.encrypted_key(pki.server[1], "right", wrong=["again"])
        assert pathlib.Path(again).read_bytes() != key.read_bytes()
        shutil.copyfile(again, key)
    write(second.port)
    out = hang_up(d)
    if reloads:
        assert out == counts(0, 0, 1, 0)
    else:
        assert_refused(out, cfg, line_of(cfg, '"cert"'))
        assert (b"key file %s needs a pass phrase typed at the terminal; a restart is needed to enter it"
                % bytes(key)) in out, out
    assert served(port, ctx, tag=b"1:")[:2] == (der_of(pki.server[0]), b"2:ping" if reloads else b"1:ping")


# ---- the service manager -------------------------------------------------------------------------

@pytest.mark.parametrize("fails", [False, True], ids=["reloaded", "refused"])
def test_service_manager_is_told_of_each_reload(vextrolan, echo, tmp_path, runs, fails):
    where = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(where)
    sock.settimeout(10)
    port, cfg = free_port(), tmp_path / "c.json"
    write_config(cfg, {"tunnels": [{"listen": listen(port), "connect": connect(echo.port)}]})
    d = Daemon.foreground(vextrolan, cfg, env={**os.environ, "NOTIFY_SOCKET": where})
    runs.append(d)
    with sock:
        assert sock.recv(200) == b"READY=1"
        write_config(cfg, {"tunnels": [{"listen": listen(port), "connect": connect(echo.port, timeout=6,
                                                                                     **{"idle-timeout": -fails})}]})
        before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        assert (NOT_RELOADED if fails else RELOADED) in hang_up(d)
        after = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        reloading = sock.recv(200)
        assert re.fullmatch(rb"RELOADING=1\nMONOTONIC_USEC=\d+", reloading), reloading
        assert before <= int(reloading.rsplit(b"=", 1)[1]) <= after
        status = (b"Failed to reload configuration; the running configuration is unchanged." if fails
                  else b"Configuration reloaded.")
        assert sock.recv(200) == b"READY=1\nSTATUS=" + status
    assert exchange(port) == b"ping"


# ---- the connection log --------------------------------------------------------------------------

def test_the_connection_log_has_a_line_for_each_reload(daemon, backend, tmp_path):
    a, b = tagged_backend(backend, b"A:"), tagged_backend(backend, b"B:")
    port, kept, cfg = free_port(), free_port(), tmp_path / "c.json"
    tunnels = [{"listen": listen(port), "connect": connect(a.port)},
               {"listen": listen(kept), "connect": connect(a.port)}]
    write_config(cfg, {"tunnels": tunnels, "connection-log": True})
    d = daemon(cfg, ports=[port, kept])
    write_config(cfg, {"tunnels": [{"listen": listen(port), "connect": connect(b.port)}, tunnels[1]],
                       "connection-log": True})
    hang_up(d)
    d.wait_for(b"RELOAD result=success added=0 removed=0 changed=1 kept=1\n")
    write_config(cfg, {"tunnels": [{"listen": listen(port, **{"max-connections": -1}), "connect": connect(b.port)}],
                       "connection-log": True})
    hang_up(d)
    line = f'RELOAD result=failure reason="{cfg}:{line_of(cfg, "max-connections")}: Tunnel '.encode()
    d.wait_for(line)
    assert d.stderr.count(b"RELOAD ") == 2, d.stderr
    assert tag_of(port) == b"B:"

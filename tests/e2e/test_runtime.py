"""Plain TCP tunnels end to end: relaying, closing, dial failures, start-up failures and signals."""
import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

from helpers import (FullBacklogListener, connect, free_port, has_ipv6_loopback, listen, listening_ports,
                     recv_exactly, recv_until_closed, run, tunnel_name, write_config)

BANNER_MONO = b"\nVextrolan (version 1.1, build 6137)\n"
NO_IPV6 = not has_ipv6_loopback()


def tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1", timeout=0):
    return {"listen": listen(listen_port, address=listen_addr),
            "connect": connect(connect_port, address=connect_addr, timeout=timeout)}


def dial(port, host="127.0.0.1"):
    return socket.create_connection((host, port))


def test_large_random_streams_cross_byte_exact_both_ways(daemon, backend):
    up, down = os.urandom(24 << 20), os.urandom(24 << 20)
    got_up = []

    def serve(conn):
        sender = threading.Thread(target=conn.sendall, args=(down,))
        sender.start()
        got_up.append(recv_exactly(conn, len(up)))
        sender.join()

    be = backend(serve)
    port = free_port()
    daemon([tunnel(port, be.port)])
    with dial(port) as c:
        sender = threading.Thread(target=c.sendall, args=(up,))
        sender.start()
        got_down = recv_exactly(c, len(down))
        sender.join()
    be.join()
    assert got_down == down
    assert got_up == [up]


def test_two_hundred_concurrent_connections_each_get_their_own_bytes(daemon, echo):
    port = free_port()
    daemon([tunnel(port, echo.port)])
    clients = [dial(port) for _ in range(200)]
    try:
        payloads = [os.urandom(1000 + i * 37) for i in range(200)]
        for c, p in zip(clients, payloads):
            c.sendall(p)
        answers = [recv_exactly(c, len(p)) for c, p in zip(clients, payloads)]
    finally:
        for c in clients:
            c.close()
    assert answers == payloads
    assert echo.accepted == 200


def test_client_closing_first_closes_the_backend_though_it_still_sends(daemon, backend):
    backend_saw = []

    def serve(conn):
        backend_saw.append(recv_exactly(conn, 5))
        # Keep sending: the relay must still close this side once the client has gone.
        conn.settimeout(20)
        try:
            while True:
                conn.sendall(b"x" * 65536)
        except OSError as e:
            backend_saw.append(type(e).__name__)

    be = backend(serve)
    port = free_port()
    daemon([tunnel(port, be.port)])
    with dial(port) as c:
        c.sendall(b"hello")
        recv_exactly(c, 1)
    be.join()
    assert backend_saw[0] == b"hello"
    assert backend_saw[1] in ("BrokenPipeError", "ConnectionResetError")


def test_backend_closing_first_closes_the_client_after_its_bytes(daemon, backend):
    def serve(conn):
        conn.sendall(b"last words")

    be = backend(serve)
    port = free_port()
    daemon([tunnel(port, be.port)])
    with dial(port) as c:
        c.settimeout(20)
        assert recv_until_closed(c) == b"last words"


def test_refused_backend_warns_and_the_tunnel_keeps_accepting(daemon):
    port, dead = free_port(), free_port()
    t = tunnel(port, dead)
    d = daemon([t])
    warning = (f"WARNING: Failed to dial to backend server: {tunnel_name(t)}.\n"
               f"         Error: dial tcp 127.0.0.1:{dead}: connect: Connection refused.\n").encode()
    for _ in range(2):
        with dial(port) as c:
            c.settimeout(20)
            assert recv_until_closed(c) == b""
    d.wait_for(warning + warning)
    assert d.proc.poll() is None


@pytest.mark.parametrize("timeout", [1, -1])
def test_dial_time_out_against_a_backend_that_never_answers(daemon, timeout):
    stalled = FullBacklogListener()
    try:
        port = free_port()
        t = tunnel(port, stalled.port, timeout=timeout)
        d = daemon([t])
        with dial(port) as c:
            c.settimeout(30)
            assert recv_until_closed(c) == b""
        d.wait_for((f"WARNING: Failed to dial to backend server: {tunnel_name(t)}.\n"
                           f"         Error: dial tcp 127.0.0.1:{stalled.port}: i/o timeout.\n").encode(), 30)
    finally:
        stalled.close()


def test_backend_port_out_of_range_fails_the_dial_with_the_reason(daemon):
    port = free_port()
    t = tunnel(port, 70000)
    d = daemon([t])
    with dial(port) as c:
        c.settimeout(20)
        assert recv_until_closed(c) == b""
    d.wait_for((f"WARNING: Failed to dial to backend server: {tunnel_name(t)}.\n"
                       f"         Error: dial tcp 127.0.0.1:70000: address 127.0.0.1:70000: "
                       f"invalid port 70000 (must be 0-65535).\n").encode())


@pytest.mark.parametrize("tunnels", [[], None], ids=["empty-list", "absent"])
def test_no_tunnels_start_and_run_until_a_signal(daemon, tunnels):
    d = daemon({} if tunnels is None else {"tunnels": tunnels})
    assert d.proc.poll() is None
    assert d.stop(signal.SIGTERM) == 0
    assert b"No tunnels were activated." not in d.stderr
    assert d.stderr == b"SUCCESS: Start successfully.\n"


def test_every_tunnel_failing_gives_one_warning_each_and_one_abort(vextrolan, tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]
    tunnels = [tunnel(70000, 1), tunnel(busy_port, 1), tunnel(443, 1, listen_addr="[::1]")]
    cfg = write_config(tmp_path / "cfg.json", {"tunnels": tunnels})
    try:
        p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    finally:
        busy.close()
    assert p.returncode == 4
    assert p.stdout == BANNER_MONO + b"\n\n"
    err = p.stderr.decode()
    expected = {
        f"WARNING: Failed to start tunnel: {tunnel_name(tunnels[0])}.\n"
        f"         Error: listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port 70000 (must be 0-65535).\n",
        f"WARNING: Failed to start tunnel: {tunnel_name(tunnels[1])}.\n"
        f"         Error: listen tcp 127.0.0.1:{busy_port}: bind: Address already in use.\n",
        f"WARNING: Failed to start tunnel: {tunnel_name(tunnels[2])}.\n"
        f"         Error: listen tcp [[::1]]:443: address [[::1]]:443: unexpected '[' in address.\n",
    }
    for text in expected:
        assert err.count(text) == 1, err
    assert err.count("ABORTED: No tunnels were activated.\n") == 1
    assert err.endswith("ABORTED: No tunnels were activated.\n")
    rest = err
    for text in expected | {"ABORTED: No tunnels were activated.\n", "SUCCESS: Start successfully.\n"}:
        rest = rest.replace(text, "")
    assert rest == ""


def test_two_tunnels_on_one_port_the_second_fails_the_first_relays(daemon, echo):
    port = free_port()
    first, second = tunnel(port, echo.port), tunnel(port, echo.port, connect_addr="localhost")
    d = daemon([first, second])
    d.wait_for("WARNING: Failed to start tunnel: ")
    with dial(port) as c:
        c.sendall(b"ping")
        assert recv_exactly(c, 4) == b"ping"
    assert d.proc.poll() is None
    assert d.stderr.count(b"Failed to start tunnel") == 1
    # Both may bind before either listens (SO_REUSEADDR); then the second fails its listen.
    assert re.search(rb"Error: listen tcp 127\.0\.0\.1:%d: (bind|listen): Address already in use\.\n" % port,
                     d.stderr), d.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
@pytest.mark.parametrize("show_pid", [False, True])
def test_terminating_signals_end_with_a_newline_and_status_0(daemon, echo, sig, show_pid):
    port = free_port()
    d = daemon([tunnel(port, echo.port)], *(["--show-pid"] if show_pid else []))
    c = dial(port)  # an open relay does not hold the process up
    c.sendall(b"a")
    assert recv_exactly(c, 1) == b"a"
    assert d.stop(sig) == 0
    c.close()
    pid_line = f"\nVextrolan PID: {d.proc.pid}\n".encode() if show_pid else b""
    assert d.stdout == BANNER_MONO + b"\n" + pid_line + b"\n"


def test_coloured_pid_line(daemon):
    d = daemon([], "--show-pid", mono=False)
    d.wait_for(f"\n\x1b[38;5;27;1mVextrolan PID: \x1b[0m\x1b[38;5;13m{d.proc.pid}\x1b[0m\n", stream="stdout")


@pytest.mark.skipif(NO_IPV6, reason="no IPv6 loopback")
def test_ipv6_loopback_on_both_sides(daemon, backend):
    be = backend(family=socket.AF_INET6, host="::1")
    port = free_port(socket.AF_INET6, "::1")
    daemon([tunnel(port, be.port, listen_addr="::1", connect_addr="::1")])
    with dial(port, "::1") as c:
        c.sendall(b"over six")
        assert recv_exactly(c, 8) == b"over six"


@pytest.mark.skipif(NO_IPV6, reason="no IPv6 loopback")
def test_empty_host_listens_on_every_local_address(daemon, echo):
    port = free_port()
    daemon([tunnel(port, echo.port, listen_addr="", connect_addr="")])
    for host in ("127.0.0.1", "::1"):
        with dial(port, host) as c:
            c.sendall(host.encode())
            assert recv_exactly(c, len(host)) == host.encode()


def test_host_names_are_resolved_on_both_sides(daemon, echo):
    port = free_port()
    daemon([tunnel(port, echo.port, listen_addr="localhost", connect_addr="localhost")])
    with dial(port) as c:
        c.sendall(b"named")
        assert recv_exactly(c, 5) == b"named"


def test_port_0_listens_on_a_port_the_system_chooses(daemon, echo):
    d = daemon([tunnel(0, echo.port)])
    deadline = time.monotonic() + 10
    ports = set()
    while not ports and time.monotonic() < deadline:
        ports = listening_ports(d.proc.pid)
        time.sleep(0.05)
    assert len(ports) == 1
    port = ports.pop()
    assert port != 0
    with dial(port) as c:
        c.sendall(b"zero")
        assert recv_exactly(c, 4) == b"zero"


def fill_with_idle_relays(d, port, limit):
    """Opens idle client connections until the relay reports running out of descriptors, either in
    accept (True) or, when one descriptor was left for the accept, in the dial (False)."""
    clients = []
    for _ in range(limit):
        clients.append(dial(port))
        time.sleep(0.05)
        if b"Too many open files" in d.stderr:
            time.sleep(0.2)
            return clients, b"Failed to build connect from client" in d.stderr
    raise AssertionError(f"descriptors never ran out; stderr: {d.stderr!r}")


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="a sanitizer runtime starved of descriptors cannot run; scripts/soak covers it")
def test_out_of_descriptors_accept_warns_backs_off_and_recovers(daemon, echo):
    """With the descriptor limit used up, accept fails with EMFILE; the loop must wait between
    attempts instead of printing warnings as fast as it can, and accept again once descriptors free."""
    port = free_port()
    t = tunnel(port, echo.port)
    # Relays take descriptors in pairs; one of two neighbouring limits leaves none for accept.
    for limit in (96, 97):
        with daemon([t], preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))) as d:
            clients, in_accept = fill_with_idle_relays(d, port, limit)
            try:
                if not in_accept:
                    continue
                # Standard error goes to a file, so the warnings are never held up by a full pipe.
                time.sleep(2)
                warnings = d.stderr.count(b"Failed to build connect from client")
                # Without the back-off this is a flood of thousands within the same time.
                assert 1 <= warnings <= 60, warnings
                assert (f"WARNING: Failed to build connect from client: {tunnel_name(t)}.\n"
                        f"         Error: Too many open files.\n").encode() in d.stderr
            finally:
                for c in clients:
                    c.close()
            # Descriptors are free again: the tunnel relays.
            deadline = time.monotonic() + 20
            while True:
                with dial(port) as c:
                    c.settimeout(5)
                    try:
                        c.sendall(b"back")
                        if recv_exactly(c, 4) == b"back":
                            break
                    except OSError:
                        pass
                assert time.monotonic() < deadline, "the tunnel did not accept again"
            assert d.proc.poll() is None
            return
    raise AssertionError("accept never ran out of descriptors")


def event_loop_threads(pid):
    names = [open(f"/proc/{pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{pid}/task")]
    return names.count("vextrolan-io")


@pytest.mark.parametrize("threads", [1, 3])
def test_threads_setting_sets_the_event_loops(daemon, echo, threads):
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo.port)], "threads": threads})
    assert event_loop_threads(d.proc.pid) == threads
    # Every loop serves its share: more connections than loops all relay.
    socks = [dial(port) for _ in range(4 * threads)]
    for i, s in enumerate(socks):
        s.sendall(b"x%d" % i)
    assert [recv_exactly(s, len(b"x%d" % i)) for i, s in enumerate(socks)] == [b"x%d" % i for i in range(len(socks))]
    for s in socks:
        s.close()


def test_a_process_kept_to_one_core_runs_one_event_loop(daemon, echo):
    cpu = min(os.sched_getaffinity(0))
    d = daemon([tunnel(free_port(), echo.port)], preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert event_loop_threads(d.proc.pid) == 1


@pytest.mark.parametrize("threads,status,message", [
    (0, 2, b'"threads" must be 1 to 1024, not 0'),
    (-2, 2, b'"threads" must be 1 to 1024, not -2'),
    (1025, 2, b'"threads" must be 1 to 1024, not 1025'),
    ("4", 3, b'json: cannot decode string into "threads" (integer expected)'),
    (2.5, 3, b'json: cannot decode number into "threads" (integer expected)'),
], ids=["zero", "negative", "too-many", "string", "fraction"])
def test_invalid_threads_stop_the_start(vextrolan, tmp_path, echo, threads, status, message):
    cfg = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), echo.port)], "threads": threads})
    p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    assert p.returncode == status, p.stderr
    assert message in p.stderr
    assert b"Start successfully." not in p.stderr
    if status == 2:
        assert b"ABORTED: The threads setting is invalid." in p.stderr


def test_threads_setting_is_shown_only_when_set(vextrolan, tmp_path, echo):
    t = [tunnel(free_port(), echo.port)]
    shown = run(vextrolan, "--showcfg", "--mono", "--config",
                write_config(tmp_path / "set.json", {"tunnels": t, "threads": 6})).stdout
    assert b'"threads": 6' in shown
    unset = run(vextrolan, "--showcfg", "--mono", "--config", write_config(tmp_path / "unset.json", {"tunnels": t}))
    assert b'"threads"' not in unset.stdout

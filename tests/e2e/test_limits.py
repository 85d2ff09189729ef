"""Limits of internet-facing tunnels, seen from real peers: the client's handshake before the backend
is dialled, the handshake and idle time-outs, max-connections, the bounded warnings and the checks of
the new keys at start."""
import re
import socket
import time

import pytest

from helpers import Daemon, client_context, connect, echo_over_tls, free_port, listen, s_client, write_config


def closed_within(sock, low, high, start=None):
    """Waits for the peer to end the connection; returns the seconds it took (from start, or from
    now), asserting it came in [low, high]. Bytes that arrive first (an alert) are read past."""
    start = time.monotonic() if start is None else start
    sock.settimeout(high + 1)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    took = time.monotonic() - start
    assert low <= took <= high, took
    return took


def still_open(sock, seconds):
    """True when the peer neither sent anything nor closed for that long."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b"never"  # any byte or the end is a failure
    except socket.timeout:
        return True
    except OSError:
        return False


def raw(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


# ---- handshake first -----------------------------------------------------------------------------

def abandon(port, pki):
    raw(port).close()


def send_junk(port, pki):
    with raw(port) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.settimeout(5)
        try:
            s.recv(4096)
        except OSError:
            pass


def untrusted_server(port, pki):
    """Rejects the listener's certificate: its handshake fails on the client's side."""
    reply, _ = echo_over_tls(port, client_context(pki.other_cert))
    assert reply is None


def without_client_cert(port, pki):
    reply, _ = echo_over_tls(port, client_context(pki.ca_cert))
    return reply


def untrusted_client_cert(port, pki):
    reply, _ = echo_over_tls(port, client_context(pki.ca_cert, *pki.client_untrusted))
    return reply


# client-auth, clients that must not reach the backend
HANDSHAKE_FIRST_CASES = [
    ("", [abandon, send_junk, untrusted_server]),
    ("required", [abandon, send_junk, untrusted_server, without_client_cert, untrusted_client_cert]),
]


@pytest.mark.parametrize("client_auth,failing", HANDSHAKE_FIRST_CASES, ids=["no-client-auth", "client-auth"])
def test_a_failed_handshake_never_dials_the_backend(daemon, pki, echo, client_auth, failing):
    port = free_port()
    extra = {"client-auth": client_auth, "ca": [pki.ca_cert]} if client_auth else {}
    d = daemon([{"listen": listen(port, [pki.server], **extra), "connect": connect(echo.port)}])
    for attempt in failing:
        attempt(port, pki)
    time.sleep(0.5)
    assert echo.accepted == 0
    # A client that completes its handshake is relayed as before, and dials once.
    good = client_context(pki.ca_cert, *pki.client) if client_auth else client_context(pki.ca_cert)
    reply, facts = echo_over_tls(port, good)
    assert reply == b"ping", facts
    assert echo.accepted == 1
    d.stop()
    assert b"WARNING" not in d.stderr


# ---- handshake time-out --------------------------------------------------------------------------

def partial_client_hello(port):
    """Starts a handshake (a record header and the first bytes of a ClientHello), then stalls."""
    s = raw(port)
    s.sendall(bytes([0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00]))
    return s


@pytest.mark.parametrize("stall", [raw, partial_client_hello], ids=["silent", "half-hello"])
def test_a_stalled_handshake_is_closed_after_the_time_out(daemon, pki, echo, stall):
    port, unlimited = free_port(), free_port()
    tunnels = [{"listen": listen(port, [pki.server], **{"handshake-timeout": 1}), "connect": connect(echo.port)},
               {"listen": listen(unlimited, [pki.server], **{"handshake-timeout": 0}),
                "connect": connect(echo.port)}]
    d = daemon(tunnels)
    limited = stall(port)
    start = time.monotonic()
    patient = stall(unlimited)
    # A client that completed its handshake in time is not touched by the limit.
    done = client_context(pki.ca_cert).wrap_socket(raw(port), server_hostname="localhost")
    closed_within(limited, 1, 4, start)
    assert still_open(patient, 3)
    assert still_open(done, 0.1)
    done.sendall(b"late")
    assert done.recv(4) == b"late"
    for s in (limited, patient, done):
        s.close()
    assert echo.accepted == 1
    d.stop()
    # Closed as a failed handshake is: nothing reported.
    assert b"WARNING" not in d.stderr


# ---- idle time-out -------------------------------------------------------------------------------

@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_an_idle_relay_ends_while_a_trickling_one_lives(daemon, pki, echo, tls):
    port = free_port()
    entry = listen(port, [pki.server] if tls else None)
    daemon([{"listen": entry, "connect": connect(echo.port, **{"idle-timeout": 2})}])

    def client():
        s = raw(port)
        if tls:
            # Strict about the end: the idle end still sends a close-notify.
            s = client_context(pki.ca_cert).wrap_socket(s, server_hostname="localhost", suppress_ragged_eofs=False)
        s.sendall(b"hi")
        assert s.recv(2) == b"hi"
        return s
    idle, busy = client(), client()
    start = time.monotonic()
    while time.monotonic() - start < 6:
        busy.sendall(b".")
        assert busy.recv(1) == b"."
        time.sleep(1)
    # The idle one ended after about 2 s, long before this; the busy one is still relayed.
    closed_within(idle, 0, 0.5)
    busy.sendall(b"still")
    assert busy.recv(5) == b"still"
    idle.close()
    busy.close()


def test_the_idle_end_comes_after_the_time_out_never_before(daemon, echo):
    port = free_port()
    daemon([{"listen": listen(port), "connect": connect(echo.port, **{"idle-timeout": 2})}])
    s = raw(port)
    s.sendall(b"hi")
    assert s.recv(2) == b"hi"
    closed_within(s, 1.9, 5)
    s.close()


# ---- max-connections -----------------------------------------------------------------------------

def round_trip(sock, payload=b"ping", timeout=5):
    """Sends the payload on an open connection and reads as many bytes back (fewer if it ends)."""
    sock.settimeout(timeout)
    sock.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = sock.recv(64)
        if not chunk:
            break
        got += chunk
    return got


def test_max_connections_holds_n_and_serves_the_next_when_one_ends(daemon, echo):
    port = free_port()
    d = daemon([{"listen": listen(port, **{"max-connections": 2}), "connect": connect(echo.port)}])
    first, second = raw(port), raw(port)
    assert round_trip(first) == b"ping" and round_trip(second) == b"ping"
    # The third connects (the kernel's backlog takes it) but is not served while two are held.
    third = raw(port)
    third.sendall(b"wait")
    assert still_open(third, 1.5)
    assert echo.accepted == 2
    first.close()
    third.settimeout(5)
    assert third.recv(4) == b"wait"
    assert echo.accepted == 3
    # Still two at most: a fourth waits for the next slot.
    fourth = raw(port)
    fourth.sendall(b"next")
    assert still_open(fourth, 1)
    second.close()
    fourth.settimeout(5)
    assert fourth.recv(4) == b"next"
    for s in (third, fourth):
        s.close()
    d.stop()
    assert b"WARNING" not in d.stderr


def test_max_connections_counts_clients_in_the_handshake(daemon, pki, echo):
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], **{"max-connections": 1}), "connect": connect(echo.port)}])
    silent = raw(port)
    time.sleep(0.3)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert), timeout=1.5)
    assert reply is None, facts
    silent.close()
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
    assert reply == b"ping", facts


# ---- invalid values ------------------------------------------------------------------------------

@pytest.mark.parametrize("side,key,value,error", [
    ("listen", "handshake-timeout", -1, '"handshake-timeout" must be 0 or more, not -1'),
    ("listen", "max-connections", -3, '"max-connections" must be 0 or more, not -3'),
    ("connect", "idle-timeout", -7, '"idle-timeout" must be 0 or more, not -7'),
    ("connect", "proxy-protocol", "v3", '"proxy-protocol" must be "v1" or "v2", not "v3"'),
])
def test_invalid_limits_abort_naming_the_tunnel(vextrolan, tmp_path, side, key, value, error):
    port, bport = free_port(), free_port()
    tunnel = {"listen": listen(port), "connect": connect(bport)}
    tunnel[side][key] = value
    path = write_config(tmp_path / "config.json", {"tunnels": [tunnel]})
    with Daemon.foreground(vextrolan, path) as d:
        d.proc.wait(timeout=10)
        code = d.stop()
    assert code == 2
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{bport}>"
    assert d.stderr == (f"SUCCESS: Start successfully.\nABORTED: Tunnel {name} {side} settings is invalid.\n"
                        f"         Error: {error}.\n").encode()
    assert d.stdout.endswith(b"\n\n")  # after the banner, the abort's empty line


# ---- bounded warnings ----------------------------------------------------------------------------

def test_a_flood_of_dial_failures_prints_ten_a_second_and_counts_the_rest(daemon):
    """The backend is down and clients connect as fast as they can for about 3 s: at most 10 warnings
    of the text a second, then one summary a second, and printed plus left out is every attempt."""
    port, down = free_port(), free_port()
    tunnel = {"listen": listen(port), "connect": connect(down)}
    d = daemon([tunnel])
    attempts, start = 0, time.monotonic()
    while time.monotonic() - start < 3 and attempts < 40000:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # no TIME_WAIT
        attempts += 1
    elapsed = time.monotonic() - start
    # Every accepted client fails its dial; the summary of the last second comes when it ends.
    time.sleep(2.5)
    d.stop()
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{down}>"
    text = f"Failed to dial to backend server: {name}."
    err = d.stderr.decode()
    printed = err.count(f"WARNING: {text}\n         Error: dial tcp 127.0.0.1:{down}: connect: ")
    summaries = re.findall(r"WARNING: (\d+) more warnings like \"(.*)\" on tunnel (.*) were left out\.\n", err)
    assert all(t == text and n == name for _, t, n in summaries), summaries
    left_out = sum(int(c) for c, _, _ in summaries)
    assert attempts > 100, attempts  # a flood, not a trickle
    assert printed + left_out == attempts, (printed, left_out, attempts)
    seconds = int(elapsed) + 2  # the seconds the flood touched
    assert printed <= 10 * seconds
    assert 1 <= len(summaries) <= seconds


# ---- listener TLS defaults -----------------------------------------------------------------------

# listener custom string, the client's TLS 1.2 suites in its order, the suite agreed (None: refused)
SUITE_ORDER_CASES = [
    ("", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"),
    ("", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"),
    ("", "AES128-GCM-SHA256", None),
    ("", "AES256-SHA", None),
    ("cipherSuites: rsa-aes_128_gcm_sha256", "AES128-GCM-SHA256", "AES128-GCM-SHA256"),
    ("cipherSuites: rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_128_gcm_sha256",
     "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", "AES128-GCM-SHA256"),
]


@pytest.mark.parametrize("custom,offer,agreed", SUITE_ORDER_CASES)
def test_listener_suites_by_default_and_by_name_in_the_servers_order(daemon, pki, echo, custom, offer, agreed):
    port = free_port()
    entry = listen(port, [pki.server_rsa], custom=custom) if custom else listen(port, [pki.server_rsa])
    daemon([{"listen": entry, "connect": connect(echo.port)}])
    ok, out = s_client(port, "-tls1_2", "-cipher", offer)
    assert ok == (agreed is not None), out
    if agreed:
        assert f"Cipher is {agreed}" in out, out

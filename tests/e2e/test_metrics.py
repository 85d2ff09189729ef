"""The metrics endpoint: figures scraped during real relays (read with the prometheus_client text
parser), the certificate expiry series, the tunnels' states, the HTTP answers and the client limit,
where it listens (the loopback addresses unless told otherwise), the start-up checks, the background
copy, and the readiness datagrams for a service manager."""
import calendar
import json
import os
import pathlib
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from helpers import (NOBODY, Daemon, Sandbox, client_context, connect, echo_over_tls, exchange, free_port,
                     has_ipv6_loopback, listen, recv_exactly, run, server_context, tunnel_name, wait_accepted,
                     write_config)

EXPOSITION = "text/plain; version=0.0.4; charset=utf-8"


def http(port, request, host="127.0.0.1", timeout=10):
    """Sends the raw request and reads the answer until the server closes: (status, headers, body)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


def scrape(port, host="127.0.0.1"):
    """Every sample of a GET /metrics as {(name, ((label, value), ...)): value}, and the families'
    types by name."""
    status, headers, body = http(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", host=host)
    assert status == 200 and headers["Content-Type"] == EXPOSITION
    assert int(headers["Content-Length"]) == len(body)
    samples, types = {}, {}
    for family in text_string_to_metric_families(body.decode()):
        types[family.name] = family.type
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in samples, f"duplicate series {key}"
            samples[key] = s.value
    return samples, types


def label(t):
    return tunnel_name(t)[1:-1]


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def wait_until(check, timeout=10):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.05)


ABSENT = object()  # no "address" key at all


def with_metrics(tunnels, port, address="127.0.0.1"):
    return {"tunnels": tunnels, "metrics": {"port": port} if address is ABSENT else {"address": address, "port": port}}


def listen_addresses(pid, port):
    """The addresses the process's sockets listen on at the port, from /proc (in its own network
    namespace), as text."""
    inodes = {os.readlink(f"/proc/{pid}/fd/{fd}")[8:-1] for fd in os.listdir(f"/proc/{pid}/fd")
              if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:[")}
    found = set()
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            where, at = fields[1].split(":")
            if fields[3] != "0A" or int(at, 16) != port or fields[9] not in inodes:
                continue
            raw = bytes.fromhex(where)
            # The kernel prints each 32-bit word in host (little-endian) order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            found.add(socket.inet_ntop(family, raw))
    return found


def enddate(cert):
    out = subprocess.run(["openssl", "x509", "-enddate", "-noout", "-in", cert], capture_output=True, text=True,
                         check=True).stdout.strip()
    return calendar.timegm(time.strptime(out.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z"))


# ---- figures during real relays ------------------------------------------------------------------

def test_scrape_counts_relays_failures_and_handshakes_exactly(daemon, backend, pki):
    echo = backend()
    refused = free_port()  # nothing listens there
    plain = {"listen": listen(free_port()), "connect": connect(echo.port)}
    tls = {"listen": listen(free_port(), certs=[pki.server]), "connect": connect(echo.port)}
    mutual = {"listen": listen(free_port(), certs=[pki.server], **{"client-auth": "required", "ca": [pki.ca_cert]}),
              "connect": connect(echo.port)}
    pinned = {"listen": listen(free_port(), certs=[pki.server],
                               **{"client-auth": "any", "client-verify": "cert", "ca": [pki.client[0]]}),
              "connect": connect(echo.port)}
    dead = {"listen": listen(free_port()), "connect": connect(refused)}
    tunnels = [plain, tls, mutual, pinned, dead]
    mport = free_port()
    daemon(with_metrics(tunnels, mport), ports=[t["listen"]["port"] for t in tunnels] + [mport])

    before, types = scrape(mport)
    # Every family is declared and every tunnel's series start at 0.
    for t in tunnels:
        assert value(before, "vextrolan_connections_accepted_total", tunnel=label(t)) == 0
        assert value(before, "vextrolan_backend_dial_seconds_count", tunnel=label(t)) == 0
        for reason in ("refused", "timeout", "lookup", "tls", "other"):
            assert value(before, "vextrolan_dial_failures_total", tunnel=label(t), reason=reason) == 0
    assert types["vextrolan_client_handshake_seconds"] == "histogram"
    assert types["vextrolan_relayed_bytes"] == "counter"

    # Plain: three exchanges of different sizes, spliced both ways.
    sizes = [5, 70000, 1 << 20]
    for n in sizes:
        assert exchange(plain["listen"]["port"], b"p" * n) == b"p" * n
    # TLS: two exchanges; the payload is counted, not the records.
    ctx = client_context(pki.ca_cert)
    for n in (1000, 300000):
        reply, facts = echo_over_tls(tls["listen"]["port"], ctx, payload=b"t" * n)
        assert reply == b"t" * n, facts
    # A client whose certificate no trusted CA signed, and one that is not pinned.
    reply, _ = echo_over_tls(mutual["listen"]["port"], client_context(pki.ca_cert, *pki.client_untrusted))
    assert reply is None
    reply, _ = echo_over_tls(pinned["listen"]["port"], client_context(pki.ca_cert, *pki.client_via_int))
    assert reply is None
    # Two dials that are refused.
    for _ in range(2):
        assert exchange(dead["listen"]["port"]) is None

    def settled():
        now, _ = scrape(mport)
        return all(value(now, "vextrolan_connections_active", tunnel=label(t)) == 0 for t in tunnels) and \
            value(now, "vextrolan_client_handshake_failures_total", tunnel=label(pinned), reason="pin") == 1
    wait_until(settled)
    after, _ = scrape(mport)

    def get(name, t, **labels):
        return value(after, name, tunnel=label(t), **labels)

    # A client that fails its handshake never reaches the backend: no dial for the refused two.
    for t, accepted, dialled in [(plain, 3, 3), (tls, 2, 2), (mutual, 1, 0), (pinned, 1, 0), (dead, 2, 0)]:
        assert get("vextrolan_connections_accepted_total", t) == accepted, label(t)
        assert get("vextrolan_backend_dial_seconds_count", t) == dialled, label(t)
        assert get("vextrolan_backend_dial_seconds_bucket", t, le="+Inf") == dialled
        assert get("vextrolan_accept_errors_total", t) == 0
    assert get("vextrolan_relayed_bytes_total", plain, direction="to_backend") == sum(sizes)
    assert get("vextrolan_relayed_bytes_total", plain, direction="to_client") == sum(sizes)
    assert get("vextrolan_relayed_bytes_total", tls, direction="to_backend") == 301000
    assert get("vextrolan_relayed_bytes_total", tls, direction="to_client") == 301000
    assert get("vextrolan_dial_failures_total", dead, reason="refused") == 2
    assert sum(get("vextrolan_dial_failures_total", dead, reason=r) for r in ("timeout", "lookup", "tls", "other")) == 0

    assert get("vextrolan_client_handshake_seconds_count", tls) == 2
    assert 0 < get("vextrolan_client_handshake_seconds_sum", tls) < 10
    assert get("vextrolan_client_handshake_seconds_count", plain) == 0
    for t, failed in [(tls, None), (mutual, "verify"), (pinned, "pin")]:
        for reason in ("timeout", "verify", "pin", "protocol", "other"):
            want = 1 if reason == failed else 0
            assert get("vextrolan_client_handshake_failures_total", t, reason=reason) == want, (label(t), reason)
        assert get("vextrolan_client_handshake_seconds_count", t) == (2 if t is tls else 0)
    # Buckets are cumulative and end with the count.
    buckets = sorted((float(dict(k[1])["le"]), v) for k, v in after.items()
                     if k[0] == "vextrolan_backend_dial_seconds_bucket" and dict(k[1])["tunnel"] == label(plain))
    assert [v for _, v in buckets] == sorted(v for _, v in buckets) and buckets[-1] == (float("inf"), 3)


def test_handshakes_cut_off_by_the_time_out_count_as_timeout(daemon, echo, pki):
    t = {"listen": listen(free_port(), certs=[pki.server], **{"handshake-timeout": 1}), "connect": connect(echo.port)}
    mport = free_port()
    daemon(with_metrics([t], mport), ports=[t["listen"]["port"], mport])
    # One client never sends a byte; the other stops after the first bytes of its hello.
    with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=10) as silent, \
            socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=10) as stalled:
        stalled.sendall(b"\x16\x03\x01\x02\x00\x01")
        assert silent.recv(100) == b""
        assert stalled.recv(100) == b""

    def settled():
        return value(scrape(mport)[0], "vextrolan_connections_active", tunnel=label(t)) == 0
    wait_until(settled)
    samples, _ = scrape(mport)
    for reason in ("timeout", "verify", "pin", "protocol", "other"):
        want = 2 if reason == "timeout" else 0
        assert value(samples, "vextrolan_client_handshake_failures_total", tunnel=label(t), reason=reason) == want
    assert value(samples, "vextrolan_client_handshake_seconds_count", tunnel=label(t)) == 0
    assert value(samples, "vextrolan_connections_accepted_total", tunnel=label(t)) == 2
    assert value(samples, "vextrolan_backend_dial_seconds_count", tunnel=label(t)) == 0


SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_process_families_describe_the_daemon(daemon, echo):
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    d = daemon(with_metrics([t], mport), ports=[t["listen"]["port"], mport])
    fds_before = len(os.listdir(f"/proc/{d.proc.pid}/fd"))
    samples, types = scrape(mport)
    fds_after = len(os.listdir(f"/proc/{d.proc.pid}/fd"))
    build = d.stdout  # the banner names version and build
    info = [dict(k[1]) for k in samples if k[0] == "vextrolan_build_info"]
    assert len(info) == 1 and samples[("vextrolan_build_info", tuple(sorted(info[0].items())))] == 1
    assert f"(version {info[0]['version']}, build {info[0]['build']})".encode() in build
    # Built from a git checkout, the commit it was configured at is one of the repository's.
    if (SOURCE / ".git").exists() and shutil.which("git"):
        kind = subprocess.run(["git", "-C", SOURCE, "cat-file", "-t", info[0]["commit"]], capture_output=True, text=True)
        assert len(info[0]["commit"]) == 40 and kind.stdout.strip() == "commit", info
    # The process's families carry the names every exporter gives them, without the program's prefix.
    assert not any(k[0].startswith("vextrolan_process") or k[0] in ("vextrolan_open_fds", "vextrolan_start_time_seconds")
                   for k in samples)
    started = os.stat(f"/proc/{d.proc.pid}").st_mtime
    assert abs(value(samples, "process_start_time_seconds") - started) < 5
    # Counted while the scrape's own connection is open, which may or may not be gone by the second look.
    assert min(fds_before, fds_after) <= value(samples, "process_open_fds") <= max(fds_before, fds_after) + 1
    soft = int(open(f"/proc/{d.proc.pid}/limits").read().split("Max open files")[1].split()[0])
    assert value(samples, "process_max_fds") == soft
    size, rss = (int(n) * os.sysconf("SC_PAGESIZE") for n in open(f"/proc/{d.proc.pid}/statm").read().split()[:2])
    assert 0.5 * rss < value(samples, "process_resident_memory_bytes") < 2 * rss
    assert 0.5 * size < value(samples, "process_virtual_memory_bytes") < 2 * size
    stat = open(f"/proc/{d.proc.pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")  # utime and stime
    assert 0 < value(samples, "process_cpu_seconds_total") <= cpu + 0.1
    assert types["process_open_fds"] == "gauge" and types["process_cpu_seconds"] == "counter"


def test_certificate_expiry_matches_the_files(daemon, backend, pki, tmp_path):
    # A certificate without a common name is shown by its first DNS name.
    nameless_cert, nameless_key = tmp_path / "nameless.pem", tmp_path / "nameless.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", nameless_key, "-out", nameless_cert, "-days", "40", "-subj", "/O=No Name",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:first.test,DNS:second.test"],
                   check=True, capture_output=True)
    echo = backend(context=server_context(*pki.server, client_ca=pki.ca_cert, require_cert=True))
    front = {"listen": listen(free_port(), certs=[pki.server, (str(nameless_cert), str(nameless_key))]),
             "connect": connect(echo.port, tls=True, ca=[pki.ca_cert], **{"server-name": "localhost"},
                                certs=[{"cert": pki.client[0], "key": pki.client[1]}])}
    plain = {"listen": listen(free_port()), "connect": connect(echo.port)}
    mport = free_port()
    daemon(with_metrics([front, plain], mport), ports=[front["listen"]["port"], plain["listen"]["port"], mport])
    samples, _ = scrape(mport)
    expiry = {tuple(sorted(dict(k[1]).items())): v for k, v in samples.items()
              if k[0] == "vextrolan_certificate_expiry_timestamp_seconds"}
    assert expiry == {
        (("side", "listen"), ("subject", "localhost"), ("tunnel", label(front))): enddate(pki.server[0]),
        (("side", "listen"), ("subject", "first.test"), ("tunnel", label(front))): enddate(nameless_cert),
        (("side", "connect"), ("subject", "client"), ("tunnel", label(front))): enddate(pki.client[0]),
    }
    # And the relay, which sends the client certificate, works.
    reply, facts = echo_over_tls(front["listen"]["port"], client_context(pki.ca_cert))
    assert reply == b"ping", facts


# ---- the HTTP side -------------------------------------------------------------------------------

@pytest.fixture
def endpoint(daemon, echo):
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    daemon(with_metrics([t], mport), ports=[t["listen"]["port"], mport])
    return mport


@pytest.mark.parametrize("request_bytes,status,has_body", [
    (b"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 200, True),
    (b"GET /metrics?name[]=x HTTP/1.0\n\n", 200, True),
    (b"HEAD /metrics HTTP/1.1\r\n\r\n", 200, False),
    (b"GET / HTTP/1.1\r\n\r\n", 404, True),
    (b"GET /metrics/more HTTP/1.1\r\n\r\n", 404, True),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, True),
    (b"DELETE /metrics HTTP/1.1\r\n\r\n", 405, True),
    (b"GET /metrics\r\n\r\n", 400, True),
    (b"GET  /metrics HTTP/1.1\r\n\r\n", 400, True),
    (b"GET /metrics HTTP/2.0\r\n\r\n", 400, True),
    (b"GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n", 400, True),
    (b"GET /metrics HTTP/1.1\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n", 431, True),
], ids=["get", "query", "head", "root", "deeper", "post", "delete", "no-version", "double-blank", "http2",
        "no-colon", "long-head"])
def test_requests_get_their_answers(endpoint, request_bytes, status, has_body):
    got, headers, body = http(endpoint, request_bytes)
    assert got == status
    assert headers["Connection"] == "close"
    assert (len(body) > 0) == has_body
    if status == 200:
        assert headers["Content-Type"] == EXPOSITION
        assert int(headers["Content-Length"]) > 0
        if has_body:
            assert b"# TYPE vextrolan_connections_accepted_total counter\n" in body
    if status == 405:
        assert headers["Allow"] == "GET, HEAD"


def test_silent_and_slow_clients_are_closed_and_others_still_served(endpoint):
    silent = socket.create_connection(("127.0.0.1", endpoint), timeout=15)
    # A head that never ends, a few bytes at a time, is held to the same limit.
    dripping = socket.create_connection(("127.0.0.1", endpoint), timeout=15)
    opened = time.monotonic()
    dripping.sendall(b"GET /metrics HTTP/1.1\r\n")
    # Meanwhile another scraper is served at once.
    assert scrape(endpoint)[0]
    assert time.monotonic() - opened < 4
    for _ in range(3):
        dripping.sendall(b"X-A: b\r\n")
        time.sleep(0.5)
    with silent, dripping:
        assert silent.recv(100) == b""
        waited = time.monotonic() - opened
        assert dripping.recv(100) == b""
    assert 4 <= waited < 10


def test_a_newcomer_beyond_the_limit_closes_the_idlest_client(endpoint):
    held = [socket.create_connection(("127.0.0.1", endpoint), timeout=10) for _ in range(64)]
    try:
        # Idleness counts from the accept, so every one is taken before the second one shows activity.
        wait_accepted(endpoint)
        time.sleep(0.2)
        # The second one sends part of its head, so the idlest are now the first and then the third.
        held[1].sendall(b"GET /metrics HTTP/1.1\r\n")
        time.sleep(0.2)
        newcomers = []
        for closed in (held[0], held[2]):
            newcomers.append(socket.create_connection(("127.0.0.1", endpoint), timeout=10))
            assert closed.recv(100) == b""
        # Every other one is still open: none has anything to read, not even its end.
        assert select.select(held[1:2] + held[3:] + newcomers, [], [], 0.3)[0] == []
        # The half-sent head ends, and is answered though every slot is taken.
        held[1].settimeout(10)
        held[1].sendall(b"\r\n")
        assert held[1].recv(12) == b"HTTP/1.1 200"
    finally:
        for s in held + newcomers:
            s.close()


def raised_descriptor_limit(want):
    """Raises the soft limit (as bench/ does) for want sockets and a margin; returns how many sockets fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want + 200), hard))
    return min(want, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)


@pytest.mark.parametrize("idle", [16, 1000])
def test_idle_sockets_never_lock_scrapers_out(daemon, echo, idle):
    fits = raised_descriptor_limit(2 * idle)
    if fits < 2 * idle:
        # A low hard limit: as many as it allows, said in the test's output.
        print(f"descriptor limit allows {fits // 2} idle sockets, not {idle}", file=sys.stderr)
        idle = fits // 2
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    daemon(with_metrics([t], mport), ports=[t["listen"]["port"], mport])
    held = []
    try:
        held += [socket.create_connection(("127.0.0.1", mport), timeout=10) for _ in range(idle)]
        # More silent sockets keep arriving between the scrapes.
        served, tries = 0, 100
        for i in range(tries):
            held += [socket.create_connection(("127.0.0.1", mport), timeout=10) for _ in range(idle // tries)]
            try:
                served += value(scrape(mport)[0], "vextrolan_tunnel_up", tunnel=label(t)) == 1
            except (OSError, ValueError, KeyError):
                pass
        assert served >= 0.99 * tries, served
        assert exchange(t["listen"]["port"], b"r" * 50000) == b"r" * 50000
    finally:
        for s in held:
            s.close()


def test_ipv6_endpoint(daemon, echo):
    if not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    mport = free_port(socket.AF_INET6, "::1")
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    daemon(with_metrics([t], mport, address="::1"), ports=[t["listen"]["port"], mport])
    samples, _ = scrape(mport, host="::1")
    assert value(samples, "vextrolan_connections_accepted_total", tunnel=label(t)) == 0


# ---- where it listens -----------------------------------------------------------------------------

def test_without_an_address_only_the_loopback_addresses_listen(vextrolan, daemon, echo, tmp_path):
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    cfg = write_config(tmp_path / "c.json", with_metrics([t], mport, address=ABSENT))
    # Shown and handed over without the key, so the background copy listens where this one would.
    shown = run(vextrolan, "--showcfg", "--mono", "--config", cfg).stdout
    assert f'"metrics": {{\n        "port": {mport}\n    }}'.encode() in shown
    d = daemon(cfg, ports=[t["listen"]["port"], mport])
    loopback = {"127.0.0.1", "::1"} if has_ipv6_loopback() else {"127.0.0.1"}
    assert listen_addresses(d.proc.pid, mport) == loopback
    for host in loopback:
        assert value(scrape(mport, host=host)[0], "vextrolan_tunnel_up", tunnel=label(t)) == 1


NETNS = shutil.which("ip")


@pytest.fixture
def namespaces():
    """Two network namespaces joined by a veth pair: the daemon's (10.200.0.1/24) and a scraper's
    (10.200.0.2/24); yields their names and removes both."""
    if os.geteuid() != 0 or not NETNS:
        pytest.skip("network namespaces need root and the ip command")
    tag = f"{os.getpid() % 100000}"
    ours, theirs = f"vxm-d{tag}", f"vxm-s{tag}"
    made = []

    def ip(*args):
        subprocess.run([NETNS, *args], check=True, capture_output=True, timeout=10)
    try:
        for ns in (ours, theirs):
            ip("netns", "add", ns)
            made.append(ns)
        ip("link", "add", f"vxd{tag}", "type", "veth", "peer", "name", f"vxs{tag}")
        for ns, dev, address in ((ours, f"vxd{tag}", "10.200.0.1/24"), (theirs, f"vxs{tag}", "10.200.0.2/24")):
            ip("link", "set", dev, "netns", ns)
            ip("-n", ns, "addr", "add", address, "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
    except subprocess.CalledProcessError as e:
        for ns in made:
            subprocess.run([NETNS, "netns", "del", ns], capture_output=True)
        pytest.skip(f"cannot make network namespaces: {e.stderr.decode().strip()}")
    yield ours, theirs
    for ns in made:
        subprocess.run([NETNS, "netns", "del", ns], capture_output=True, timeout=10)


def reachable_from(ns, host, port):
    """Whether a connection from inside the namespace reaches host:port (refused or silent: no)."""
    probe = ("import socket,sys\ntry:\n socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)\n"
             "except OSError:\n sys.exit(1)")
    return subprocess.run([NETNS, "netns", "exec", ns, sys.executable, "-c", probe, host, str(port)],
                          timeout=10).returncode == 0


@pytest.mark.parametrize("address,from_outside", [(ABSENT, False), ("", True)], ids=["absent", "every-address"])
def test_endpoint_outside_the_loopback_only_when_asked(vextrolan, tmp_path, runs, namespaces, address, from_outside):
    ours, theirs = namespaces
    mport = 9100  # a namespace of its own: nothing else listens there
    cfg = write_config(tmp_path / "c.json", with_metrics([], mport, address=address))
    d = Daemon([NETNS, "netns", "exec", ours, vextrolan, "--foreground", "--mono", "--config", cfg])
    runs.append(d)
    d.wait_for(b"SUCCESS: Start successfully.")
    wait_until(lambda: reachable_from(ours, "127.0.0.1", mport))
    assert reachable_from(ours, "10.200.0.1", mport) == from_outside
    assert reachable_from(theirs, "10.200.0.1", mport) == from_outside


# ---- states, names and the format --------------------------------------------------------------

@pytest.fixture
def partial_start(daemon, backend, pki, tmp_path):
    """A daemon whose first tunnel cannot listen (its port is taken), with a TLS backend behind the
    second and a plain one behind the third; one relay went through the TLS tunnel. Yields the
    metrics port, the tunnels, the configuration's path and the daemon."""
    echo = backend()
    tls_echo = backend(context=server_context(*pki.server))
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        failed = {"listen": listen(taken.getsockname()[1]), "connect": connect(echo.port)}
        tls = {"listen": listen(free_port()),
               "connect": connect(tls_echo.port, tls=True, ca=[pki.ca_cert], **{"server-name": "localhost"})}
        plain = {"listen": listen(free_port()), "connect": connect(echo.port)}
        mport = free_port()
        path = write_config(tmp_path / "partial.json", with_metrics([failed, tls, plain], mport))
        d = daemon(path, ports=[tls["listen"]["port"], plain["listen"]["port"], mport])
        d.wait_for(b"Failed to start tunnel")
    assert exchange(tls["listen"]["port"]) == b"ping"
    yield mport, (failed, tls, plain), path, d


def test_tunnel_states_and_the_backend_certificate(partial_start, pki):
    mport, (failed, tls, plain), path, d = partial_start
    samples, types = scrape(mport)
    assert types["vextrolan_tunnel_up"] == "gauge"
    assert [value(samples, "vextrolan_tunnel_up", tunnel=label(t)) for t in (failed, tls, plain)] == [0, 1, 1]
    # Only a TLS backend that a dial reached has a certificate to show.
    backend = {k[1]: v for k, v in samples.items() if k[0] == "vextrolan_backend_certificate_expiry_timestamp_seconds"}
    assert backend == {(("subject", "localhost"), ("tunnel", label(tls))): enddate(pki.server[0])}

    # A reload that drops both: the removed TLS tunnel is down and its backend's series gone.
    write_config(path, with_metrics([plain], mport))
    os.kill(d.proc.pid, signal.SIGHUP)
    d.wait_for(b"SUCCESS: Configuration reloaded: 0 tunnels added, 1 removed, 0 changed, 1 kept.\n")
    samples, _ = scrape(mport)
    assert [value(samples, "vextrolan_tunnel_up", tunnel=label(t)) for t in (failed, tls, plain)] == [0, 0, 1]
    assert not any(k[0] == "vextrolan_backend_certificate_expiry_timestamp_seconds" for k in samples)


PROMTOOL = shutil.which("promtool")


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed (the prometheus package has it)")
def test_promtool_accepts_a_scrape(partial_start):
    mport = partial_start[0]
    status, _, body = http(mport, b"GET /metrics HTTP/1.1\r\n\r\n")
    assert status == 200
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert b"vextrolan_backend_certificate_expiry_timestamp_seconds{" in body


# ---- the key and the start -----------------------------------------------------------------------

@pytest.mark.parametrize("metrics,status,message", [
    ({"port": 0}, 2, b'"metrics" port must be 1 to 65535, not 0'),
    ({"port": 70000}, 2, b'"metrics" port must be 1 to 65535, not 70000'),
    ({"port": -1}, 2, b'"metrics" port must be 1 to 65535, not -1'),
    ({"port": "9100"}, 3, b'json: cannot decode string into "port" (integer expected)'),
    ([], 3, b'json: cannot decode array into "metrics" (object expected)'),
    ({"address": "no such host.invalid", "port": "@PORT@"}, 4, b"listen tcp no such host.invalid:@PORT@: lookup"),
], ids=["zero", "too-large", "negative", "string", "array", "bad-host"])
def test_invalid_settings_stop_the_start(vextrolan, tmp_path, echo, metrics, status, message):
    port = free_port()
    if isinstance(metrics, dict) and metrics.get("port") == "@PORT@":
        metrics["port"] = port
    message = message.replace(b"@PORT@", str(port).encode())
    cfg = write_config(tmp_path / "c.json", {"tunnels": [{"listen": listen(free_port()), "connect": connect(echo.port)}],
                                             "metrics": metrics})
    p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    assert p.returncode == status, p.stderr
    assert message in p.stderr
    assert b"Start successfully." not in p.stderr


def test_a_taken_port_stops_the_start_naming_the_address(vextrolan, tmp_path, echo):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        cfg = write_config(tmp_path / "c.json", with_metrics([{"listen": listen(free_port()),
                                                               "connect": connect(echo.port)}], port))
        p = run(vextrolan, "--foreground", "--mono", "--config", cfg)
    assert p.returncode == 4
    assert p.stderr == (f"ABORTED: Failed to start the metrics endpoint on 127.0.0.1:{port}.\n"
                        f"         Error: listen tcp 127.0.0.1:{port}: bind: Address already in use.\n").encode()


def test_key_is_matched_without_case_and_null_leaves_it_unset(vextrolan, tmp_path, daemon, echo):
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    cfg = tmp_path / "c.json"
    cfg.write_text('{"tunnels": [%s], "METRICS": {"Address": "127.0.0.1", "PORT": %d}}'
                   % (__import__("json").dumps(t), mport))
    shown = run(vextrolan, "--showcfg", "--mono", "--config", cfg)
    assert (f'    "metrics": {{\n        "address": "127.0.0.1",\n        "port": {mport}\n    }}\n}}').encode() \
        in shown.stdout
    daemon(cfg, ports=[t["listen"]["port"], mport])
    assert scrape(mport)[0]

    unset = tmp_path / "null.json"
    unset.write_text('{"tunnels": [], "metrics": null}')
    plain = tmp_path / "none.json"
    plain.write_text('{"tunnels": []}')
    a = run(vextrolan, "--showcfg", "--mono", "--config", unset).stdout.replace(b"null.json", b"X")
    b = run(vextrolan, "--showcfg", "--mono", "--config", plain).stdout.replace(b"none.json", b"X")
    assert a == b and b"metrics" not in a


@pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None, reason="the copy's user change needs root and nobody")
def test_background_copy_serves_under_the_dropped_user(vextrolan, echo):
    box = Sandbox(vextrolan)
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    # Without an address: the hand-over keeps it absent, so the copy too listens on the loopback only.
    cfg = box.config({"user": "nobody", **with_metrics([t], mport, address=ABSENT)})
    d = Daemon([box.exe, "--mono", "--show-pid", "--config", cfg], env=box.env(), cwd=box.work)
    try:
        assert d.finish() == 0, d.stderr
        pid = d.copy_pid()
        wait_until(lambda: all(p in __import__("helpers").listening_ports(pid) for p in (mport, t["listen"]["port"])))
        assert listen_addresses(pid, mport) == ({"127.0.0.1", "::1"} if has_ipv6_loopback() else {"127.0.0.1"})
        assert exchange(t["listen"]["port"], b"q" * 100) == b"q" * 100
        samples, _ = scrape(mport)
        assert value(samples, "vextrolan_relayed_bytes_total", tunnel=label(t), direction="to_client") == 100
        uid = open(f"/proc/{pid}/status").read().split("Uid:")[1].split()[0]
        assert int(uid) == NOBODY.pw_uid
    finally:
        d.close()
        box.close()


# ---- readiness -----------------------------------------------------------------------------------

@pytest.fixture(params=["path", "abstract"])
def notify_socket(request, tmp_path):
    """The test's own datagram socket, as a service manager would hold it; yields (env value, socket)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if request.param == "path":
        where = str(tmp_path / "notify")
        s.bind(where)
    else:
        where = f"@vextrolan-test-{os.getpid()}-{time.monotonic_ns()}"
        s.bind("\0" + where[1:])
    s.settimeout(10)
    yield where, s
    s.close()


def test_ready_after_the_listeners_and_stopping_on_a_signal(vextrolan, tmp_path, echo, notify_socket, runs):
    where, sock = notify_socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        # One tunnel cannot listen; the other can, so the process goes on and is ready.
        tunnels = [{"listen": listen(taken.getsockname()[1]), "connect": connect(echo.port)},
                   {"listen": listen(free_port()), "connect": connect(echo.port)}]
        cfg = write_config(tmp_path / "c.json", {"tunnels": tunnels})
        d = Daemon.foreground(vextrolan, cfg, env={**os.environ, "NOTIFY_SOCKET": where})
        runs.append(d)
        port = taken.getsockname()[1]
        # Both tunnels have tried by now, and the status says which one failed.
        assert sock.recv(500) == (f"READY=1\nSTATUS=1 of 2 tunnels failed to start; the first: {tunnel_name(tunnels[0])}: "
                                  f"listen tcp 127.0.0.1:{port}: bind: Address already in use").encode()
        # The warning is written by the log writer thread, so it may follow the notification.
        d.wait_for(b"Failed to start tunnel")
        assert exchange(tunnels[1]["listen"]["port"]) == b"ping"
    os.kill(d.proc.pid, signal.SIGTERM)
    assert sock.recv(100) == b"STOPPING=1"
    assert d.proc.wait(10) == 0


@pytest.mark.parametrize("tunnels,status", [([], None), (["taken"], 4)], ids=["no-tunnels", "none-listens"])
def test_readiness_without_listeners(vextrolan, tmp_path, notify_socket, runs, tunnels, status):
    where, sock = notify_socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        config = [{"listen": listen(taken.getsockname()[1]), "connect": connect(1)} for _ in tunnels]
        cfg = write_config(tmp_path / "c.json", {"tunnels": config})
        d = Daemon.foreground(vextrolan, cfg, env={**os.environ, "NOTIFY_SOCKET": where})
        runs.append(d)
        if status is None:
            assert sock.recv(100) == b"READY=1"
            d.stop()
            assert sock.recv(100) == b"STOPPING=1"
        else:
            assert d.proc.wait(10) == status
            sock.settimeout(0.5)
            with pytest.raises(socket.timeout):
                sock.recv(100)


# ---- reloads -------------------------------------------------------------------------------------

def test_reloads_are_counted_and_move_the_endpoint_and_the_expiry_series(daemon, echo, pki, tmp_path):
    """A failed reload counts as a failure and leaves the endpoint where it is; a successful one
    counts, dates the running configuration, moves the endpoint and shows the new certificate."""
    other = pki.issue("reload_other", "localhost", days=30)
    port, first, second = free_port(), free_port(), free_port()
    path = tmp_path / "config.json"

    def configure(cert, mport, **listen_extra):
        write_config(path, with_metrics([{"listen": listen(port, certs=[cert], **listen_extra),
                                          "connect": connect(echo.port)}], mport))

    configure(pki.server, first)
    started = time.time()
    d = daemon(path, ports=[port, first])
    t = {"listen": {"address": "127.0.0.1", "port": port}, "connect": {"address": "127.0.0.1", "port": echo.port}}

    def reloads(mport):
        samples, types = scrape(mport)
        assert types["vextrolan_config_reloads"] == "counter"
        return {r: value(samples, "vextrolan_config_reloads_total", result=r) for r in ("success", "failure")}, \
            value(samples, "vextrolan_config_last_reload_successful"), \
            value(samples, "vextrolan_config_last_reload_success_timestamp_seconds"), \
            value(samples, "vextrolan_certificate_expiry_timestamp_seconds", tunnel=label(t), side="listen",
                  subject="localhost")

    counts, ok, loaded, expiry = reloads(first)
    assert counts == {"success": 0, "failure": 0} and ok == 1
    assert started - 5 < loaded <= time.time() and expiry == enddate(pki.server[0])
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
    assert reply == b"ping", facts

    configure(other, second, **{"handshake-timeout": -1})
    os.kill(d.proc.pid, signal.SIGHUP)
    d.wait_for(b"WARNING: Failed to reload configuration: ")
    counts, ok, loaded_after_failure, expiry = reloads(first)
    assert counts == {"success": 0, "failure": 1} and ok == 0
    assert loaded_after_failure == loaded and expiry == enddate(pki.server[0])

    configure(other, second)
    before = time.time()
    os.kill(d.proc.pid, signal.SIGHUP)
    d.wait_for(b"SUCCESS: Configuration reloaded: 0 tunnels added, 0 removed, 1 changed, 0 kept.\n")
    counts, ok, loaded, expiry = reloads(second)
    assert counts == {"success": 1, "failure": 1} and ok == 1
    assert before - 1 < loaded <= time.time() and expiry == enddate(other[0])
    # The tunnel's counters go on from where they were.
    samples, _ = scrape(second)
    assert value(samples, "vextrolan_connections_accepted_total", tunnel=label(t)) == 1
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", first), timeout=5)


# ---- health paths for a load balancer --------------------------------------------------------------

READY = (200, b"Ready: every tunnel listens.\n")
LIVE = (200, b"Live: the process runs.\n")


def health(mport, path):
    status, headers, body = http(mport, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    return status, body


def wait_health(mport, path, want):
    """Until the answer is the wanted one: the process's state changes on its own threads."""
    wait_until(lambda: health(mport, path) == want)


def test_a_failed_tunnel_is_not_ready_until_a_reload_makes_it_listen(partial_start):
    mport, (failed, tls, plain), path, d = partial_start
    port = failed["listen"]["port"]
    assert health(mport, "/ready") == (
        503, f"Not ready: 1 of 3 tunnels failed to start; the first: {tunnel_name(failed)}: "
             f"listen tcp 127.0.0.1:{port}: bind: Address already in use.\n".encode())
    assert health(mport, "/live") == LIVE
    # The port is free by now: the same configuration again opens it, and the process is whole.
    os.kill(d.proc.pid, signal.SIGHUP)
    d.wait_for(b"SUCCESS: Configuration reloaded: 1 tunnels added, 0 removed, 0 changed, 2 kept.\n")
    assert health(mport, "/ready") == READY
    assert exchange(port) == b"ping"


def test_not_ready_while_a_reload_is_applied(daemon, echo, tmp_path):
    """The configuration file is a named pipe during the reload, so the reload waits for the test to
    hand it the text; meanwhile every path of the endpoint answers."""
    mport = free_port()
    t = {"listen": listen(free_port()), "connect": connect(echo.port)}
    text = json.dumps(with_metrics([t], mport)).encode()
    path = tmp_path / "config.json"
    path.write_bytes(text)
    d = daemon(path, ports=[t["listen"]["port"], mport])
    wait_health(mport, "/ready", READY)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    os.replace(fifo, path)
    os.kill(d.proc.pid, signal.SIGHUP)
    wait_health(mport, "/ready", (503, b"Not ready: a reload is being applied.\n"))
    assert health(mport, "/live") == LIVE
    scrape(mport)
    # The reload has the pipe open: later reads find a plain file again, and this one gets its text.
    w = os.open(path, os.O_WRONLY)
    path.with_name("plain.json").write_bytes(text)
    os.replace(path.with_name("plain.json"), path)
    os.write(w, text)
    os.close(w)
    d.wait_for(b"SUCCESS: Configuration reloaded: 0 tunnels added, 0 removed, 0 changed, 1 kept.\n")
    assert health(mport, "/ready") == READY
    assert exchange(t["listen"]["port"]) == b"ping"


def test_a_drain_is_not_ready_and_the_endpoint_answers_until_the_end(daemon, echo):
    mport, port = free_port(), free_port()
    d = daemon({**with_metrics([{"listen": listen(port), "connect": connect(echo.port)}], mport),
                "drain-timeout": 30}, ports=[port, mport])
    wait_health(mport, "/ready", READY)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(b"held")
        assert recv_exactly(c, 4) == b"held"
        os.kill(d.proc.pid, signal.SIGTERM)
        draining = (503, b"Not ready: the process is stopping; open connections: 1.\n")
        wait_health(mport, "/ready", draining)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        # Still answering a while later, scrapes too, while the relay goes on.
        time.sleep(0.5)
        assert health(mport, "/ready") == draining
        assert health(mport, "/live") == LIVE
        scrape(mport)
        c.sendall(b"still")
        assert recv_exactly(c, 5) == b"still"
        assert d.proc.poll() is None
    assert d.proc.wait(10) == 0
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", mport), timeout=5)

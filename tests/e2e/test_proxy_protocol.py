"""The PROXY protocol on both sides of a tunnel: the header a backend gets, checked byte for byte by a
backend that reads it first (IPv4, IPv6, the TLS records of a TLS listener, a TLS backend behind it),
a real peer that shows the forwarded address, and a listener that requires the header from its
clients, rejecting bad ones and peers outside its trusted sources with a warning."""
import re
import socket
import struct
import subprocess
import time

import pytest

from helpers import (Daemon, client_context, connect, free_port, has_ipv6_loopback, listen, listening,
                     recv_exactly, server_context, write_config)

NO_IPV6 = not has_ipv6_loopback()
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def read_header(conn):
    """Reads exactly one PROXY header (v1 or v2) off the connection, byte by byte where needed."""
    head = recv_exactly(conn, 12)
    if head == V2_SIGNATURE:
        rest = recv_exactly(conn, 4)
        return head + rest + recv_exactly(conn, struct.unpack("!H", rest[2:])[0])
    line = head
    while not line.endswith(b"\r\n") and len(line) < 108:
        line += conn.recv(1)
    return line


@pytest.fixture
def header_backend(backend):
    """Makes backends that read the PROXY header each connection starts with, record it in `headers`,
    then echo (over TLS when a server context is given, after the header)."""
    def make(context=None):
        headers = []

        def serve(conn):
            conn.settimeout(10)
            headers.append(read_header(conn))
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            with conn:
                while data := conn.recv(65536):
                    conn.sendall(data)
        made = backend(serve)
        made.headers = headers
        return made
    return make


def v1(src, dst):
    fam = "TCP6" if ":" in src[0] else "TCP4"
    return f"PROXY {fam} {src[0]} {dst[0]} {src[1]} {dst[1]}\r\n".encode()


def tlv(kind, value):
    return bytes([kind]) + struct.pack("!H", len(value)) + value


def v2(src, dst, tls=None):
    """The header as the published format lays it out; tls = (sni, cert_presented, verified, version,
    cipher, cn) adds the AUTHORITY and SSL records."""
    family = socket.AF_INET6 if ":" in src[0] else socket.AF_INET
    body = socket.inet_pton(family, src[0]) + socket.inet_pton(family, dst[0]) + struct.pack("!HH", src[1], dst[1])
    if tls:
        sni, cert, verified, version, cipher, cn = tls
        if sni:
            body += tlv(0x02, sni.encode())
        client = 0x01 | (0x06 if cert else 0)
        sub = tlv(0x21, version.encode()) + (tlv(0x22, cn.encode()) if cert else b"") + tlv(0x23, cipher.encode())
        body += tlv(0x20, bytes([client]) + struct.pack("!I", 0 if cert and verified else 1) + sub)
    fam = 0x21 if family == socket.AF_INET6 else 0x11
    return V2_SIGNATURE + bytes([0x21, fam]) + struct.pack("!H", len(body)) + body


def wait_for(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


# ---- the header sent to the backend --------------------------------------------------------------

@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=pytest.mark.skipif(NO_IPV6, reason="no ::1"))])
def test_backend_gets_the_clients_addresses_first(daemon, header_backend, version, host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    backend = header_backend()
    port = free_port(family, host)
    daemon([{"listen": listen(port, address=host), "connect": connect(backend.port, **{"proxy-protocol": version})}])
    with socket.create_connection((host, port), timeout=5) as c:
        c.sendall(b"ping")
        assert recv_exactly(c, 4) == b"ping"
        src = c.getsockname()[:2]
    build = v1 if version == "v1" else v2
    assert backend.headers == [build(src, (host, port))]


@pytest.mark.parametrize("with_cert", [False, True], ids=["no-client-cert", "client-cert"])
@pytest.mark.parametrize("backend_tls", [False, True], ids=["plain-backend", "tls-backend"])
def test_v2_from_a_tls_listener_carries_the_handshake(daemon, pki, header_backend, with_cert, backend_tls):
    backend = header_backend(server_context(*pki.server) if backend_tls else None)
    port = free_port()
    extra = {"client-auth": "optional", "ca": [pki.ca_cert]}
    out = connect(backend.port, **{"proxy-protocol": "v2"})
    if backend_tls:
        out.update({"tls": True, "server-name": "localhost", "ca": [pki.ca_cert]})
    daemon([{"listen": listen(port, [pki.server], **extra), "connect": out}])
    ctx = client_context(pki.ca_cert, *(pki.client if with_cert else ()))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as t:
            t.sendall(b"ping")
            assert recv_exactly(t, 4) == b"ping"
            src, version, cipher = t.getsockname()[:2], t.version(), t.cipher()[0]
    expected = v2(src, ("127.0.0.1", port), ("localhost", with_cert, True, version, cipher, "client"))
    assert backend.headers == [expected]


# ---- a real peer behind the tunnel ---------------------------------------------------------------

@pytest.fixture
def nginx(tmp_path):
    """nginx answering every request with the client address its PROXY header named."""
    port = free_port()
    conf = tmp_path / "nginx.conf"
    conf.write_text(f"""daemon off; master_process off; worker_processes 1; pid {tmp_path}/nginx.pid;
error_log {tmp_path}/nginx.err; events {{ worker_connections 64; }}
http {{ access_log off; client_body_temp_path {tmp_path}; proxy_temp_path {tmp_path}; fastcgi_temp_path {tmp_path};
       uwsgi_temp_path {tmp_path}; scgi_temp_path {tmp_path};
  server {{ listen 127.0.0.1:{port} proxy_protocol;
           location / {{ return 200 "$proxy_protocol_addr:$proxy_protocol_port"; }} }} }}
""")
    proc = subprocess.Popen(["nginx", "-e", str(tmp_path / "nginx.err"), "-c", str(conf), "-p", str(tmp_path)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: listening(port)), proc.stderr.read1() if proc.poll() is not None else "no listener"
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_nginx_sees_the_client_through_two_tunnels(daemon, nginx, version):
    """The front tunnel sends a header to the second, which requires one and passes its source on."""
    front, inner = free_port(), free_port()
    tunnels = [{"listen": listen(front), "connect": connect(inner, **{"proxy-protocol": version})},
               {"listen": listen(inner, **{"proxy-protocol": True}),
                "connect": connect(nginx, **{"proxy-protocol": "v1" if version == "v2" else "v2"})}]
    daemon(tunnels)
    with socket.create_connection(("127.0.0.1", front), timeout=5) as c:
        c.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        reply = b""
        while data := c.recv(4096):
            reply += data
        src = c.getsockname()
    assert reply.startswith(b"HTTP/1.1 200"), reply
    assert reply.endswith(f"\r\n\r\n127.0.0.1:{src[1]}".encode()), reply


# ---- a listener that requires the header ---------------------------------------------------------

REAL = object()  # the header's own source must not be used


# what the client sends, then the source the backend's header shows (REAL: the client's own)
ACCEPTED_CASES = [
    ("v1", b"PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n", ("203.0.113.7", 4242)),
    ("v1-ipv6", b"PROXY TCP6 2001:db8::7 ::1 4242 80\r\n", ("::ffff:127.0.0.1", None)),
    ("v1-unknown", b"PROXY UNKNOWN\r\n", REAL),
    ("v2", v2(("198.51.100.9", 5151), ("127.0.0.1", 80)), ("198.51.100.9", 5151)),
    ("v2-local", V2_SIGNATURE + b"\x20\x00\x00\x00", REAL),
]


@pytest.mark.parametrize("sent,source", [c[1:] for c in ACCEPTED_CASES], ids=[c[0] for c in ACCEPTED_CASES])
def test_a_proxy_listener_takes_the_source_from_the_header(daemon, header_backend, sent, source):
    backend = header_backend()
    port = free_port()
    tunnel = {"listen": listen(port, **{"proxy-protocol": True}),
              "connect": connect(backend.port, **{"proxy-protocol": "v1"})}
    d = daemon([tunnel])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        # The header and the first bytes in one segment: nothing past the header is taken.
        c.sendall(sent + b"ping")
        assert recv_exactly(c, 4) == b"ping"
        real = c.getsockname()[:2]
    if source is REAL:
        expected = v1(real, ("127.0.0.1", port))
    elif source[1] is None:
        # An IPv6 source with an IPv4 destination: both go out as IPv6.
        expected = v1(("2001:db8::7", 4242), ("::ffff:127.0.0.1", port))
    else:
        expected = v1(source, ("127.0.0.1", port))
    assert backend.headers == [expected]
    d.stop()
    assert b"WARNING" not in d.stderr


def test_a_proxy_tls_listener_reads_the_header_before_the_handshake(daemon, pki, header_backend):
    backend = header_backend()
    port = free_port()
    tunnel = {"listen": listen(port, [pki.server], **{"proxy-protocol": True}),
              "connect": connect(backend.port, **{"proxy-protocol": "v1"})}
    daemon([tunnel])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        raw.sendall(b"PROXY TCP4 192.0.2.1 127.0.0.1 1000 443\r\n")
        with client_context(pki.ca_cert).wrap_socket(raw, server_hostname="localhost") as t:
            t.sendall(b"ping")
            assert recv_exactly(t, 4) == b"ping"
    assert backend.headers == [v1(("192.0.2.1", 1000), ("127.0.0.1", port))]


def send_and_close(data):
    def attempt(c):
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
    return attempt


def send_and_wait(data):
    def attempt(c):
        c.sendall(data)
    return attempt


# what the client does, the reason the warning gives
REJECTED_CASES = [
    ("missing", send_and_wait(b"GET / HTTP/1.0\r\n\r\n"), "no PROXY protocol signature"),
    ("malformed", send_and_wait(b"PROXY TCP4 203.0.113.300 127.0.0.1 1 2\r\n"), None),
    ("truncated", send_and_close(b"PROXY TCP4 203.0.113.7 127.0"), "truncated header"),
    ("truncated-v2", send_and_close(V2_SIGNATURE + b"\x21\x11\x00\x0c\x01\x02"), "truncated header"),
    ("over-long", send_and_wait(b"PROXY TCP4 " + b"1" * 120 + b"\r\n"), None),
    ("empty", send_and_close(b""), "connection closed before the header"),
    ("timed-out", send_and_wait(b"PROXY TCP4 "), "timed out"),
    ("silent", send_and_wait(b""), "timed out"),
]


@pytest.mark.parametrize("attempt,reason", [c[1:] for c in REJECTED_CASES], ids=[c[0] for c in REJECTED_CASES])
def test_a_bad_header_is_refused_with_a_warning_and_no_dial(daemon, header_backend, attempt, reason):
    backend = header_backend()
    port = free_port()
    tunnel = {"listen": listen(port, **{"proxy-protocol": True, "handshake-timeout": 1}),
              "connect": connect(backend.port)}
    d = daemon([tunnel])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        peer = "127.0.0.1:%d" % c.getsockname()[1]
        attempt(c)
        c.settimeout(6)
        try:
            assert c.recv(100) == b""  # closed, nothing relayed
        except ConnectionResetError:
            pass
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"
    d.wait_for(f"Invalid PROXY protocol header from {peer}")
    time.sleep(0.2)
    assert backend.accepted == 0
    d.stop()
    lines = re.findall(r"WARNING: Invalid PROXY protocol header from (\S+) on tunnel (<.*?>): (.*)\.\n",
                       d.stderr.decode())
    assert len(lines) == 1, d.stderr
    assert lines[0][:2] == (peer, name)
    if reason:
        assert lines[0][2] == reason
    else:
        assert lines[0][2] and lines[0][2] != "timed out"
    assert d.stderr.count(b"WARNING") == 1


# ---- the peers a header is taken from ------------------------------------------------------------

IPV6 = pytest.mark.skipif(NO_IPV6, reason="no ::1")
# A listener on the IPv4-mapped loopback is dual-stack: its IPv4 clients arrive as ::ffff:127.0.0.1.
MAPPED = "::ffff:127.0.0.1"

# listen address, client address, proxy-sources, the header the client sends, the source it names
TRUSTED_CASES = [
    pytest.param("127.0.0.1", "127.0.0.1", ["10.0.0.0/8", "127.0.0.0/8"],
                 b"PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n", ("203.0.113.7", 4242), id="v4-network"),
    pytest.param(MAPPED, "127.0.0.1", ["127.0.0.1"],
                 v2(("198.51.100.9", 5151), ("127.0.0.1", 80)), ("198.51.100.9", 5151), id="mapped-v4"),
    pytest.param("::1", "::1", ["2001:db8::/32", "::1"],
                 b"PROXY TCP6 2001:db8::7 ::1 4242 80\r\n", ("2001:db8::7", 4242), marks=IPV6, id="v6"),
]


@pytest.mark.parametrize("address,client,sources,sent,named", TRUSTED_CASES)
def test_a_trusted_source_is_relayed_with_the_address_its_header_names(daemon, header_backend, address, client,
                                                                        sources, sent, named):
    backend = header_backend()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    port = free_port(family, address)
    tunnel = {"listen": listen(port, address=address, **{"proxy-protocol": True, "proxy-sources": sources}),
              "connect": connect(backend.port, **{"proxy-protocol": "v1"})}
    d = daemon([tunnel])
    with socket.create_connection((client, port), timeout=5) as c:
        c.sendall(sent + b"ping")
        assert recv_exactly(c, 4) == b"ping"
    # The destination the client connected to, as the header carries it (IPv4-mapped as IPv4).
    assert backend.headers == [v1(named, ("127.0.0.1" if address == MAPPED else address, port))]
    d.stop()
    assert b"WARNING" not in d.stderr


# listen address, client address, proxy-sources, what the client sends
UNTRUSTED_CASES = [
    pytest.param("127.0.0.1", "127.0.0.1", ["10.0.0.0/8", "127.0.0.2"], b"PROXY TCP4 10.1.2.3 127.0.0.1 1 2\r\nping",
                 id="outside"),
    pytest.param("127.0.0.1", "127.0.0.1", [], b"PROXY TCP4 10.1.2.3 127.0.0.1 1 2\r\nping", id="nobody"),
    # Refused at once, not after the handshake time-out: nothing is waited for or read.
    pytest.param("127.0.0.1", "127.0.0.1", ["192.0.2.0/24"], b"", id="silent"),
    pytest.param(MAPPED, "127.0.0.1", ["::1", "127.0.0.2/32"], b"PROXY TCP4 10.1.2.3 127.0.0.1 1 2\r\n",
                 id="mapped-v4"),
    pytest.param("::1", "::1", ["127.0.0.0/8"], b"PROXY TCP6 ::2 ::1 1 2\r\n", marks=IPV6, id="v6"),
]


@pytest.mark.parametrize("address,client,sources,sent", UNTRUSTED_CASES)
def test_an_untrusted_source_is_closed_without_a_dial(daemon, header_backend, address, client, sources, sent):
    backend = header_backend()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    port = free_port(family, address)
    tunnel = {"listen": listen(port, address=address, **{"proxy-protocol": True, "proxy-sources": sources,
                                                         "handshake-timeout": 30}),
              "connect": connect(backend.port)}
    d = daemon({"connection-log": True, "tunnels": [tunnel]})
    with socket.create_connection((client, port), timeout=5) as c:
        peer = socket.getnameinfo(c.getsockname(), socket.NI_NUMERICHOST | socket.NI_NUMERICSERV)
        peer = f"[{peer[0]}]:{peer[1]}" if ":" in peer[0] else f"{peer[0]}:{peer[1]}"
        started = time.monotonic()
        if sent:
            c.sendall(sent)
        c.settimeout(5)
        try:
            assert c.recv(100) == b""  # closed, nothing relayed
        except (ConnectionResetError, BrokenPipeError):
            pass
        assert time.monotonic() - started < 3
    name = f"<{address}:{port} -> 127.0.0.1:{backend.port}>"
    warning = f"WARNING: Connection from {peer} on tunnel {name} is not from a trusted PROXY source.\n"
    d.wait_for(warning)
    d.wait_for("CONN ")
    time.sleep(0.2)
    assert backend.accepted == 0
    d.stop()
    err = d.stderr.decode()
    assert err.count("WARNING") == 1, err
    log = re.search(r"^ts=\S+ CONN .*$", err, re.M).group(0)
    assert f' client={peer} ' in log and " end=proxy " in log and log.endswith(' reason="not a trusted PROXY source"')


INVALID_SOURCES = [
    ("prefix", {"proxy-protocol": True, "proxy-sources": ["10.0.0.0/8", "10.0.0.0/33"]},
     '"proxy-sources" entry "10.0.0.0/33": the prefix length must be 0 to 32'),
    ("host-bits", {"proxy-protocol": True, "proxy-sources": ["2001:db8::1/32"]},
     '"proxy-sources" entry "2001:db8::1/32": bits are set past the prefix length; the network is 2001:db8::/32'),
    ("name", {"proxy-protocol": True, "proxy-sources": ["localhost"]},
     '"proxy-sources" entry "localhost": not an IPv4 or IPv6 address'),
    ("no-proxy", {"proxy-sources": ["127.0.0.1"]}, '"proxy-sources" needs "proxy-protocol": true'),
]


@pytest.mark.parametrize("extra,error", [c[1:] for c in INVALID_SOURCES], ids=[c[0] for c in INVALID_SOURCES])
def test_invalid_proxy_sources_stop_the_start(vextrolan, tmp_path, extra, error):
    port, bport = free_port(), free_port()
    path = write_config(tmp_path / "config.json",
                        {"tunnels": [{"listen": listen(port, **extra), "connect": connect(bport)}]})
    with Daemon.foreground(vextrolan, path) as d:
        code = d.finish(timeout=10)
    assert code == 2
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{bport}>"
    assert d.stderr == (f"SUCCESS: Start successfully.\nABORTED: Tunnel {name} listen settings is invalid.\n"
                        f"         Error: {error}.\n").encode()

"""The connection log: one logfmt line on standard error per ended connection, with exact byte counts,
for plain, TLS and failed-handshake connections, and none without the key."""
import re
import socket
import time

import pytest

from helpers import client_context, connect, free_port, listen, recv_exactly

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def logfmt(line):
    """The fields of a logfmt line, quoted values unescaped."""
    assert line.startswith("CONN "), line
    fields = {}
    for key, value in FIELD.findall(line[5:]):
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        fields[key] = value
    return fields


def conn_lines(d, count, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        lines = [l for l in d.stderr.decode().splitlines() if l.startswith("CONN ")]
        if len(lines) >= count or time.monotonic() > deadline:
            return [logfmt(l) for l in lines]
        time.sleep(0.05)


def send_and_close(port, payload, answer, ctx=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
    s.sendall(payload)
    assert len(recv_exactly(s, answer)) == answer
    local = s.getsockname()
    s.close()
    return f"{local[0]}:{local[1]}"


def test_plain_and_tls_connections_with_their_exact_counts(daemon, backend, pki):
    # The backend answers every request with twice its bytes, so the two counts differ.
    def doubler(conn):
        while data := conn.recv(65536):
            conn.sendall(data * 2)
    be = backend(doubler)
    plain, tls = free_port(), free_port()
    d = daemon({"connection-log": True,
                "tunnels": [{"listen": listen(plain), "connect": connect(be.port)},
                            {"listen": listen(tls, [pki.server]), "connect": connect(be.port)}]})
    first = send_and_close(plain, b"x" * 1000, 2000)
    second = send_and_close(tls, b"y" * 70000, 140000, client_context(pki.ca_cert))
    lines = conn_lines(d, 2)
    by_client = {l["client"]: l for l in lines}
    p, t = by_client[first], by_client[second]
    assert p["tunnel"] == f"<127.0.0.1:{plain} -> 127.0.0.1:{be.port}>"
    assert (p["to_backend"], p["to_client"], p["end"]) == ("1000", "2000", "client")
    assert "tls" not in p and float(p["duration"]) >= 0
    assert (t["to_backend"], t["to_client"], t["end"]) == ("70000", "140000", "client")
    assert (t["tls"], t["sni"], t["client_cert"]) == ("TLSv1.3", "localhost", "")
    assert t["cipher"].startswith("TLS_")


def test_failed_handshakes_dials_and_a_client_certificate(daemon, echo, pki):
    port, dead, mutual = free_port(), free_port(), free_port()
    d = daemon({"connection-log": True, "tunnels": [
        {"listen": listen(port, [pki.server]), "connect": connect(echo.port)},
        {"listen": listen(dead), "connect": connect(free_port())},
        {"listen": listen(mutual, [pki.server], **{"client-auth": "required", "ca": [pki.ca_cert]}),
         "connect": connect(echo.port)}]})
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.recv(100)
    with socket.create_connection(("127.0.0.1", dead), timeout=5) as s:
        s.recv(100)
    send_and_close(mutual, b"z" * 10, 10, client_context(pki.ca_cert, *pki.client))
    lines = conn_lines(d, 3)
    ends = {l["tunnel"].split(":")[1].split(" ")[0]: l for l in lines}
    bad = ends[str(port)]
    assert (bad["end"], bad["to_backend"], bad["to_client"]) == ("handshake", "0", "0")
    assert bad["reason"].startswith("tls: ") and bad["tls"] == ""
    assert ends[str(dead)]["end"] == "dial" and "refused" in ends[str(dead)]["reason"].lower(), ends[str(dead)]
    good = ends[str(mutual)]
    assert (good["end"], good["to_backend"], good["to_client"]) == ("client", "10", "10")
    assert good["client_cert"] == "client"


def test_without_the_key_nothing_is_logged(daemon, echo):
    port = free_port()
    d = daemon([{"listen": listen(port), "connect": connect(echo.port)}])
    send_and_close(port, b"q", 1)
    time.sleep(0.3)
    assert b"CONN " not in d.stderr

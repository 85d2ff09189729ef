"""The connection log: one logfmt line on standard error per ended connection, with exact byte counts,
for plain, TLS and failed-handshake connections, and none without the key; what a client sends (its
server name, its certificate's subject) is escaped so that no line splitter breaks the line."""
import re
import socket
import ssl
import subprocess
import time

import pytest

from helpers import client_context, connect, echo_over_tls, free_port, listen, recv_exactly

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
# Every line starts with its UTC time stamp, milliseconds included.
STAMP = r"ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
CONN = re.compile(STAMP + "CONN ")


def logfmt(line):
    """The fields of a logfmt line after its time stamp, quoted values unescaped."""
    start = CONN.match(line)
    assert start, line
    fields = {}
    for key, value in FIELD.findall(line[start.end():]):
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        fields[key] = value
    return fields


def conn_lines(d, count, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        lines = [l for l in d.stderr.decode().splitlines() if CONN.match(l)]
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


ESCAPE_CASES = [
    # what the client sends between "a" and "b", as the log writes it, whether a subject can carry it
    ("del", b"\x7f", r"\x7f", True),
    ("c1 control", "\u0085".encode(), r"\u0085", True),
    ("line separator", "\u2028".encode(), r"\u2028", True),
    ("paragraph separator", "\u2029".encode(), r"\u2029", True),
    # A subject's name is converted to UTF-8 by the library, which refuses invalid forms: only the
    # server name carries these.
    ("invalid byte", b"\xff", r"\xff", False),
    ("truncated sequence", b"\xe2\x80", r"\xe2\x80", False),
    ("letter", "\u00e9".encode(), "\u00e9", True),
]


@pytest.mark.parametrize("sent,logged,in_subject", [c[1:] for c in ESCAPE_CASES], ids=[c[0] for c in ESCAPE_CASES])
def test_names_a_client_sends_stay_on_one_line(daemon, echo, pki, sent, logged, in_subject):
    port = free_port()
    d = daemon({"connection-log": True, "tunnels": [
        {"listen": listen(port, [pki.server], **{"client-auth": "optional", "ca": [pki.ca_cert]}),
         "connect": connect(echo.port)}]})
    name = b"a" + sent + b"b"
    cert = []
    if in_subject:
        pair = pki.issue("client-" + sent.hex(), name.decode(), sans=None, client=True)
        cert = ["-cert", pair[0], "-key", pair[1]]
    # openssl s_client puts the argument's bytes into the server name as they are.
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name,
                           "-CAfile", pki.ca_cert, *cert], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert b"Verification: OK" in done.stdout, done.stdout + done.stderr
    conn_lines(d, 1)
    text = d.stderr.decode()  # valid UTF-8 throughout
    line = next(l for l in text.split("\n") if CONN.match(l))
    assert line in text.splitlines(), "a splitter broke the line"
    assert f' sni="a{logged}b" ' in line
    assert line.endswith(f' client_cert="a{logged}b"' if in_subject else ' client_cert=""')


UNTRUSTED = "tls: failed to verify certificate: unable to get local issuer certificate"
FAILED_CASES = [
    # policy, pinning, client certificate, highest version, its subject as logged, reason
    ("required", "", "client_untrusted", ssl.TLSVersion.TLSv1_3, "client other", UNTRUSTED),
    ("required", "", "client_untrusted", ssl.TLSVersion.TLSv1_2, "client other", UNTRUSTED),
    ("optional", "cert", "client", ssl.TLSVersion.TLSv1_3, "client", "Failed to verify client certificate"),
    ("required", "", None, ssl.TLSVersion.TLSv1_3, "", "tls: peer did not return a certificate"),
]


@pytest.mark.parametrize("policy,pin,client,version,subject,reason", FAILED_CASES,
                         ids=["foreign CA", "foreign CA TLS 1.2", "not pinned", "no certificate"])
def test_a_failed_handshake_names_what_the_client_sent(daemon, echo, pki, policy, pin, client, version, subject,
                                                       reason):
    port = free_port()
    d = daemon({"connection-log": True, "tunnels": [
        {"listen": listen(port, [pki.server], **{"client-auth": policy, "client-verify": pin, "ca": [pki.ca_cert]}),
         "connect": connect(echo.port)}]})
    pair = getattr(pki, client) if client else (None, None)
    reply, facts = echo_over_tls(port, client_context(None, *pair, max_version=version, verify=False),
                                 server_hostname="failing.test")
    assert reply is None, facts
    (line,) = conn_lines(d, 1)
    assert (line["end"], line["sni"], line["client_cert"], line["reason"]) == \
        ("handshake", "failing.test", subject, reason), line

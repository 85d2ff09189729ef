"""Every shipped example configuration: shown by --showcfg, started in the foreground with throwaway
certificates, and one connection relayed through each tunnel whose backend can be stood up here."""
import pathlib
import re
import shutil
import socket

import pytest

from helpers import (ROOT, client_context, echo_over_tls, exchange, free_port, recv_exactly, recv_until_closed, run,
                     server_context)

EXAMPLES = ROOT / "examples"


def stage(tmp_path, pki, example, fixed=None):
    """Copies the examples with fresh ports (or the ones given in fixed) and the certificate files they
    name; returns the copy and the port map (example port -> port used)."""
    work = tmp_path / "examples"
    # The certificates of make-demo-certs, if any, are not the ones the test knows.
    shutil.copytree(EXAMPLES, work, ignore=lambda d, names: ["certs"] if pathlib.Path(d) == EXAMPLES else [])
    certs = work / "certs"
    certs.mkdir()
    for src, dst in [(pki.server[0], "server.pem"), (pki.server[1], "server.key"), (pki.ca_cert, "ca.pem"),
                     (pki.ca_cert, "client-ca.pem"), (pki.client[0], "pinned-clients.pem"),
                     (pki.encrypted_key(pki.server[1], "s3cret"), "server-encrypted.key")]:
        shutil.copy(src, certs / dst)
    # The backend's CA file verifies its chain and pins its own certificate.
    (certs / "pinned-backend.pem").write_text(pathlib.Path(pki.ca_cert).read_text() +
                                              pathlib.Path(pki.server[0]).read_text())
    ports = dict(fixed or {})
    files = [work / example] + list((work / "tunnels").glob("*.json"))
    for f in files:
        text = f.read_text()
        for old in re.findall(r'"port": (\d+)', text):
            ports.setdefault(int(old), free_port())
        f.write_text(re.sub(r'"port": (\d+)', lambda m: f'"port": {ports[int(m.group(1))]}', text))
    return work, ports


# example: listen port, backend port, client uses TLS (with a client certificate), backend is TLS.
# Every shipped example must have an entry: the relay test below runs over the examples folder.
CASES = {
    "demo-plain.json": (18080, 18081, None, None),
    "tls-front.json": (8443, 8080, "tls", None),
    "tls-client.json": (8080, 8443, None, "tls"),
    "mutual-tls.json": (9443, 9080, "tls+cert", None),
    "pinning.json": (7443, 7444, "tls+cert", "tls"),
    "encrypted-key.json": (6443, 6080, "tls", None),
    "two-tunnels.json": (5443, 5080, "tls", None),
    "metrics.json": (4443, 4080, "tls", None),
    "internet-facing.json": (4443, 4080, "proxy+tls", None),
}
# Examples with a metrics endpoint: its port, scraped after the relay.
METRICS = {"metrics.json": 9100}
SHIPPED = sorted(p.name for p in EXAMPLES.glob("*.json"))


@pytest.mark.parametrize("example", SHIPPED)
def test_example_is_shown_by_showcfg(vextrolan, tmp_path, pki, example):
    work, _ = stage(tmp_path, pki, example)
    p = run(vextrolan, "--showcfg", "--mono", "--config", str(work / example))
    assert p.returncode == 0, p.stderr
    assert p.stderr == b""
    assert f"Configuration file: {work / example}\n".encode() in p.stdout
    assert b'"tunnels": [' in p.stdout


@pytest.mark.parametrize("example", SHIPPED)
def test_example_relays_in_the_foreground(daemon, backend, tmp_path, pki, example):
    assert example in CASES, f"{example} has no relay case"
    listen, backend_port, client, backend_tls = CASES[example]
    echo = backend(context=server_context(*pki.server) if backend_tls else None)
    work, ports = stage(tmp_path, pki, example, fixed={backend_port: echo.port})
    answers = b"s3cret\n" if example == "encrypted-key.json" else None
    metrics = [ports[METRICS[example]]] if example in METRICS else []
    d = daemon(work / example, ports=[ports[listen], *metrics], stdin=answers)
    if client == "proxy+tls":
        # A PROXY header, then TLS; the echoing backend returns the header it got first.
        with socket.create_connection(("127.0.0.1", ports[listen]), timeout=5) as raw:
            raw.sendall(b"PROXY TCP4 203.0.113.7 127.0.0.1 4242 443\r\n")
            with client_context(pki.ca_cert).wrap_socket(raw, server_hostname="localhost") as t:
                t.sendall(b"ping")
                expected = f"PROXY TCP4 203.0.113.7 127.0.0.1 4242 {ports[listen]}\r\nping".encode()
                assert recv_exactly(t, len(expected)) == expected
    elif client:
        ctx = client_context(pki.ca_cert, *(pki.client if client.endswith("+cert") else ()))
        reply, facts = echo_over_tls(ports[listen], ctx)
        assert reply == b"ping", facts
    else:
        assert exchange(ports[listen]) == b"ping"
    for port in metrics:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            answer = recv_until_closed(s)
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
        assert b'\nvextrolan_connections_accepted_total{tunnel="0.0.0.0:%d -> 127.0.0.1:%d"} 1\n' % (
            ports[listen], echo.port) in answer
    assert d.stop() == 0
    assert b"WARNING" not in d.stderr, d.stderr
    if answers:
        assert b"s3cret" not in d.stderr + d.stdout

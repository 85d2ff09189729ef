"""TLS towards the backend: how the server is verified and named, the client certificate offered to
it, the dial time-out, and key material that does not load."""
import pathlib
import socket
import time

import pytest

from helpers import (Daemon, client_context, connect, echo_over_tls, exchange, free_port, listen, server_context,
                     tunnel_name, write_config)
from pki import der_of

BACKEND_VERIFY_CASES = [
    # connect settings, backend pair, relayed, server name seen by the backend
    ({"address": "localhost", "ca": ["ca"]}, "server", True, "localhost"),
    ({"address": "localhost"}, "server", False, None),                       # system roots: untrusted
    ({"address": "127.0.0.1", "ca": ["ca"]}, "server", True, None),          # IP checked, no SNI
    ({"address": "127.0.0.1", "ca": ["ca"], "server-name": "a.test"}, "server", False, None),
    ({"address": "127.0.0.1", "ca": ["ca"], "server-name": "a.test"}, "a_test", True, "a.test"),
    ({"address": "localhost", "ca": ["ca"]}, "untrusted", False, None),
    ({"address": "localhost", "server-verify": "Skip"}, "untrusted", True, "localhost"),
    ({"address": "localhost", "server-verify": "skip", "ca": ["ca"]}, "untrusted", True, "localhost"),
    ({"address": "localhost", "server-verify": "none", "ca": ["other"]}, "server", False, None),
]


@pytest.mark.parametrize("settings,pair,relayed,sni", BACKEND_VERIFY_CASES)
def test_backend_verification(daemon, backend, pki, settings, pair, relayed, sni):
    files = {"ca": pki.ca_cert, "other": pki.other_cert}
    settings = dict(settings)
    if "ca" in settings:
        settings["ca"] = [files[c] for c in settings["ca"]]
    be = backend(context=server_context(*{"server": pki.server, "a_test": pki.a_test,
                                          "untrusted": pki.server_untrusted}[pair]))
    port = free_port()
    d = daemon([{"listen": listen(port), "connect": connect(be.port, tls=True, **settings)}])
    reply = exchange(port)
    assert (reply == b"ping") == relayed, d.stderr
    if relayed:
        assert be.seen[-1]["sni"] == sni
    else:
        d.wait_for(b"WARNING: Failed to dial to backend server: <127.0.0.1:")


def test_backend_requires_client_certificate(daemon, s_server, pki):
    # s_server names its CA as the acceptable authority, so the second certificate is the one that fits.
    server = s_server("-cert", pki.server[0], "-key", pki.server[1], "-Verify", "1", "-CAfile", pki.ca_cert)
    port, bare = free_port(), free_port()
    certs = [{"cert": pki.client_untrusted[0], "key": pki.client_untrusted[1]},
             {"cert": pki.client[0], "key": pki.client[1]}]
    daemon([{"listen": listen(port),
             "connect": connect(server.port, tls=True, address="localhost", ca=[pki.ca_cert], certs=certs)},
            {"listen": listen(bare), "connect": connect(server.port, tls=True, address="localhost", ca=[pki.ca_cert])}])
    assert exchange(port, b"ping\n") == b"gnip\n"
    # Without a certificate the server refuses (under TLS 1.3 on the first exchange).
    assert exchange(bare, b"ping\n") is None
    out = server.stop()
    assert "subject=CN = client\n" in out or "CN = client\n" in out, out
    assert "client other" not in out


def test_dial_times_out_on_silent_backend(daemon, backend):
    be = backend(silent=True)
    port = free_port()
    d = daemon([{"listen": listen(port),
                 "connect": connect(be.port, tls=True, timeout=2, **{"server-verify": "skip"})}])
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        assert s.recv(10) == b""
    elapsed = time.monotonic() - start
    d.wait_for(b"i/o timeout")
    assert 1.5 < elapsed < 6
    assert f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{be.port}>.".encode() in d.stderr


def test_key_material_warnings_listener_once_backend_per_connection(vextrolan, tmp_path, runs, backend, echo, pki):
    """Texts that do not load can only reach the tunnels through a hand-over file (the loading of
    configured files refuses them first): the listener warns once, the backend for every
    connection, and both go on without them."""
    def text(p):
        return pathlib.Path(p).read_text()
    tls_backend = backend(context=server_context(*pki.server))
    port, port2 = free_port(), free_port()
    config = {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": port, "client-auth": "request", "ca": ["keyonly.pem"],
                    "certs": [{"cert": "bad.pem", "cert_pem": "junk", "key_pem": "junk"},
                              {"cert": "good.pem", "cert_pem": text(pki.server[0]), "key_pem": text(pki.server[1])}],
                    "ca_pem": [{"cert": "keyonly.pem", "cert_pem": text(pki.server[1])}]},
         "connect": {"address": "127.0.0.1", "port": echo.port}},
        {"listen": {"address": "127.0.0.1", "port": port2},
         "connect": {"address": "localhost", "port": tls_backend.port, "tls": True, "ca": ["a.pem", "b.pem"],
                     "certs": [{"cert": "c.pem", "cert_pem": "junk", "key_pem": "junk"}],
                     "ca_pem": [{"cert": "a.pem", "cert_pem": text(pki.ca_cert)},
                                {"cert": "b.pem", "cert_pem": "no certificate here"}]}}]}
    path = write_config(tmp_path / "handover.json", config)
    d = Daemon([vextrolan, "--daemon", "--mono", "--config", path])
    runs.append(d)
    d.started(ports=(port, port2))
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
    assert reply == b"ping" and facts["cert"] == der_of(pki.server[0])
    assert exchange(port2) == b"ping"
    assert exchange(port2) == b"ping"
    time.sleep(0.2)
    assert d.stop() == 0
    name = tunnel_name(config["tunnels"][1])
    client_warning = (f"WARNING: Failed to load client certificate and private key: {name} - 0.\n"
                      "         Error: tls: failed to find any PEM data in certificate input.\n"
                      "WARNING: Falied to load CA certificate file: b.pem.\n")
    err = d.stderr.decode()
    assert err.count("WARNING: Failed to load server certificate: bad.pem.\n") == 1
    assert err.count("WARNING: Falied to load CA certificate file: keyonly.pem.\n") == 1
    assert err.count(client_warning) == 2

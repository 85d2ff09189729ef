"""TLS details seen from real peers where the daemon must behave as other TLS software does: a curve
named twice, certificates of our own that the TLS library refuses, and a server name written with
its final dot."""
import contextlib
import pathlib
import ssl
import sys
import time

import pytest

from support import Daemon, openssl, wait_listening, write_config
from tls_support import (Backend, TlsPki, Tunnels, client_context, connect, der_of, echo_over_tls, echo_plain,
                         free_port, listen, listening, s_client, server_context)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return TlsPki(tmp_path_factory.mktemp("pki"))


class WeakPki(TlsPki):
    """The TLS test PKI plus certificates that the TLS library refuses at its default security level,
    all signed by the same trusted CA: a 1024-bit RSA key, or a SHA-1 signature."""

    def __init__(self, folder):
        super().__init__(folder)
        self.server_rsa1024 = self.weak("server_rsa1024", "localhost", ["-newkey", "rsa:1024"], "sha256")
        self.server_sha1 = self.weak("server_sha1", "localhost", ["-newkey", "ec", "-pkeyopt",
                                                                  "ec_paramgen_curve:P-256"], "sha1")
        self.client_rsa1024 = self.weak("client_rsa1024", "weak client", ["-newkey", "rsa:1024"], "sha256",
                                        client=True)
        self.client_sha1 = self.weak("client_sha1", "sha1 client", ["-newkey", "ec", "-pkeyopt",
                                                                    "ec_paramgen_curve:P-256"], "sha1", client=True)

    def weak(self, name, cn, newkey, digest, client=False):
        key, csr, cert, ext = (self.path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        openssl("req", "-new", *newkey, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        usage = "clientAuth" if client else "serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1"
        pathlib.Path(ext).write_text(f"basicConstraints=CA:FALSE\nextendedKeyUsage={usage}\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext, "-" + digest)
        return cert, key


@pytest.fixture(scope="session")
def weak_pki(tmp_path_factory):
    return WeakPki(tmp_path_factory.mktemp("weak_pki"))


def lenient(ctx):
    """A Python peer that loads and accepts what the daemon's library refuses."""
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    return ctx


@pytest.fixture
def echo():
    b = Backend()
    yield b
    b.close()


@contextlib.contextmanager
def running(vextrolan, tmp_path, tunnels):
    """Tunnels, with the daemon stopped also when a listener never opens."""
    t = Tunnels(vextrolan, tmp_path, tunnels)
    try:
        d = t.__enter__()
    except BaseException:
        t.__exit__(*sys.exc_info())
        raise
    try:
        yield d
    finally:
        t.__exit__(None, None, None)


def through_hop(pki, echo, entry, hop, listen_custom="", connect_extra=None):
    """Plain in at entry, TLS from there to the listener at hop, plain on to the echo backend."""
    return [{"listen": {"address": "127.0.0.1", "port": entry},
             "connect": connect(hop, tls=True, ca=[pki.ca_cert], **(connect_extra or {}))},
            {"listen": listen(hop, [pki.server], custom=listen_custom), "connect": connect(echo.port)}]


# ---- a curve named twice ------------------------------------------------------------------------

@pytest.mark.parametrize("listen_custom,connect_custom", [
    ("curvePreferences: p256, P256", ""),
    ("", "curvePreferences: x25519, p256, X25519"),
    ("curvePreferences: p384, x25519, p384", "curvePreferences: p384, p384"),
])
def test_repeated_curve_is_named_once(vextrolan, tmp_path, pki, echo, listen_custom, connect_custom):
    entry, hop = free_port(), free_port()
    tunnels = through_hop(pki, echo, entry, hop, listen_custom,
                          {"server-name": "localhost", "custom": connect_custom})
    with running(vextrolan, tmp_path, tunnels) as d:
        assert echo_plain(entry) == b"ping", d.stderr
        if listen_custom:
            # The listener's first group wins over the client's order.
            ok, out = s_client(hop, "-groups", "X25519:P-256:P-384", "-CAfile", pki.ca_cert)
            first = {"p256": "prime256v1", "p384": "secp384r1"}[listen_custom.split()[1].rstrip(",").lower()]
            assert ok and first in out.split("Server Temp Key: ")[1].split("\n")[0], out
        assert b"WARNING" not in d.stderr


# ---- certificates of our own that the library refuses -------------------------------------------

REASONS = {"server_rsa1024": "ee key too small", "server_sha1": "ca md too weak",
           "client_rsa1024": "ee key too small", "client_sha1": "ca md too weak"}


def server_warning(pki, name):
    return (f"WARNING: Failed to load server certificate: {getattr(pki, name)[0]}.\n"
            f"         Error: tls: {REASONS[name]}.\n")


@pytest.mark.parametrize("certs", [
    ["server_rsa1024", "server"],
    ["server_sha1", "server"],
    ["server_sha1", "server_rsa1024", "server", "server_rsa"],
])
def test_listener_serves_the_usable_certificate_and_warns_about_the_refused(vextrolan, tmp_path, weak_pki, echo,
                                                                             certs):
    port = free_port()
    pairs = [getattr(weak_pki, c) for c in certs]
    with running(vextrolan, tmp_path, [{"listen": listen(port, pairs), "connect": connect(echo.port)}]) as d:
        reply, facts = echo_over_tls(port, client_context(weak_pki.ca_cert))
        assert reply == b"ping", (facts, d.stderr)
        assert facts["cert"] == der_of(weak_pki.server[0])
    text = d.stderr.decode()
    refused = [c for c in certs if c in REASONS]
    assert "".join(server_warning(weak_pki, c) for c in refused) in text
    assert text.count("WARNING") == len(refused)


@pytest.mark.parametrize("certs", [["server_rsa1024"], ["server_sha1", "server_rsa1024"]])
def test_listener_with_only_refused_certificates_does_not_open(vextrolan, tmp_path, weak_pki, echo, certs):
    """As when no certificate loads at all: the tunnel is counted down, the others run."""
    port, other = free_port(), free_port()
    path = write_config(tmp_path / "config.json", {"tunnels": [
        {"listen": listen(port, [getattr(weak_pki, c) for c in certs]), "connect": connect(echo.port)},
        {"listen": {"address": "127.0.0.1", "port": other}, "connect": connect(echo.port)}]})
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{echo.port}>"
    with Daemon(vextrolan, path) as d:
        d.started()
        d.wait_for_stderr(f"WARNING: Failed to start tunnel: {name}.\n"
                          "         Error: tls: no certificate to serve.\n")
        wait_listening(other)
        assert echo_plain(other) == b"ping"
        assert not listening(port)
        d.stop()
    assert "".join(server_warning(weak_pki, c) for c in certs) in d.stderr.decode()


@pytest.mark.parametrize("certs,sent", [
    (["client_rsa1024"], None),
    (["client_sha1"], None),
    (["client_sha1", "client"], "client"),
])
def test_refused_client_certificate_is_passed_over(vextrolan, tmp_path, weak_pki, certs, sent):
    """The backend asks for a certificate without requiring one: a refused one is never sent, and is
    warned about on every connection like one that does not load."""
    backend = Backend(server_context(*weak_pki.server, client_ca=weak_pki.ca_cert))
    port = free_port()
    pairs = [{"cert": getattr(weak_pki, c)[0], "key": getattr(weak_pki, c)[1]} for c in certs]
    try:
        with running(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, address="localhost",
                                                               ca=[weak_pki.ca_cert], certs=pairs)}]) as d:
            for _ in range(2):
                assert echo_plain(port) == b"ping", d.stderr
            time.sleep(0.2)
    finally:
        backend.close()
    assert [s["cert"] for s in backend.seen] == [der_of(weak_pki.client[0]) if sent else None] * 2
    name = f"<127.0.0.1:{port} -> localhost:{backend.port}>"
    warning = (f"WARNING: Failed to load client certificate and private key: {name} - 0.\n"
               f"         Error: tls: {REASONS[certs[0]]}.\n")
    assert d.stderr.decode().count(warning) == 2


@pytest.mark.parametrize("pair,error", [
    ("server", None),
    ("server_rsa1024", "EE certificate key too weak"),
    ("server_sha1", "CA signature digest algorithm too weak"),
])
def test_weak_backend_chain_is_refused(vextrolan, tmp_path, weak_pki, pair, error):
    ctx = lenient(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
    ctx.load_cert_chain(*getattr(weak_pki, pair))
    backend = Backend(ctx)
    port = free_port()
    try:
        with running(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, address="localhost",
                                                               ca=[weak_pki.ca_cert])}]) as d:
            reply = echo_plain(port)
            if error is None:
                assert reply == b"ping", d.stderr
            else:
                assert reply is None
                d.wait_for_stderr(f"Error: tls: failed to verify certificate: {error}.")
    finally:
        backend.close()


@pytest.mark.parametrize("policy,pair,accepted", [
    ("optional", "client", True),
    ("optional", "client_rsa1024", False),
    ("required", "client_sha1", False),
    # Not verified at all under these policies, so not judged either.
    ("request", "client_rsa1024", True),
    ("any", "client_sha1", True),
])
def test_weak_client_certificate_presented_to_the_listener(vextrolan, tmp_path, weak_pki, echo, policy, pair,
                                                           accepted):
    port = free_port()
    with running(vextrolan, tmp_path, [{"listen": listen(port, [weak_pki.server], **{"client-auth": policy,
                                                                                     "ca": [weak_pki.ca_cert]}),
                                        "connect": connect(echo.port)}]):
        ctx = lenient(client_context(weak_pki.ca_cert))
        ctx.load_cert_chain(*getattr(weak_pki, pair))
        reply, facts = echo_over_tls(port, ctx)
        assert (reply == b"ping") == accepted, facts


# ---- a server name written with its final dot ---------------------------------------------------

@pytest.mark.parametrize("settings,sni", [
    ({"server-name": "localhost"}, "localhost"),
    ({"server-name": "localhost."}, "localhost"),
    ({"server-name": "localhost.", "server-verify": "skip"}, "localhost"),
    ({"server-name": "localhost.."}, None),   # one dot only: the rest stays and does not match
])
def test_server_name_with_final_dot(vextrolan, tmp_path, pki, settings, sni):
    backend = Backend(server_context(*pki.server))
    port = free_port()
    try:
        with running(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, ca=[pki.ca_cert],
                                                               **settings)}]) as d:
            reply = echo_plain(port)
            if sni is None:
                assert reply is None
                d.wait_for_stderr(b"Error: tls: failed to verify certificate: hostname mismatch.")
            else:
                assert reply == b"ping", d.stderr
                assert backend.seen[-1]["sni"] == sni
    finally:
        backend.close()

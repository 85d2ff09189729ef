"""TLS details seen from real peers where the daemon must behave as other TLS software does: a curve
named twice, certificates of our own that the TLS library refuses, and a server name written with
its final dot."""
import ssl
import time

import pytest

from helpers import (client_context, connect, echo_over_tls, exchange, free_port, listen, listening, s_client,
                     server_context, tunnel_name)
from pki import der_of


def lenient(ctx):
    """A Python peer that loads and accepts what the daemon's library refuses."""
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    return ctx


def through_hop(pki, echo, entry, hop, listen_custom="", connect_extra=None):
    """Plain in at entry, TLS from there to the listener at hop, plain on to the echo backend."""
    return [{"listen": listen(entry),
             "connect": connect(hop, tls=True, ca=[pki.ca_cert], **(connect_extra or {}))},
            {"listen": listen(hop, [pki.server], custom=listen_custom), "connect": connect(echo.port)}]


# ---- a curve named twice ------------------------------------------------------------------------

@pytest.mark.parametrize("listen_custom,connect_custom", [
    ("curvePreferences: p256, P256", ""),
    ("", "curvePreferences: x25519, p256, X25519"),
    ("curvePreferences: p384, x25519, p384", "curvePreferences: p384, p384"),
])
def test_repeated_curve_is_named_once(daemon, pki, echo, listen_custom, connect_custom):
    entry, hop = free_port(), free_port()
    d = daemon(through_hop(pki, echo, entry, hop, listen_custom,
                           {"server-name": "localhost", "custom": connect_custom}))
    assert exchange(entry) == b"ping", d.stderr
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
def test_listener_serves_the_usable_certificate_and_warns_about_the_refused(daemon, pki, echo, certs):
    port = free_port()
    pairs = [getattr(pki, c) for c in certs]
    d = daemon([{"listen": listen(port, pairs), "connect": connect(echo.port)}])
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
    assert reply == b"ping", (facts, d.stderr)
    assert facts["cert"] == der_of(pki.server[0])
    d.stop()
    text = d.stderr.decode()
    refused = [c for c in certs if c in REASONS]
    assert "".join(server_warning(pki, c) for c in refused) in text
    assert text.count("WARNING") == len(refused)


@pytest.mark.parametrize("certs", [["server_rsa1024"], ["server_sha1", "server_rsa1024"]])
def test_listener_with_only_refused_certificates_does_not_open(daemon, pki, echo, certs):
    """As when no certificate loads at all: the tunnel is counted down, the others run."""
    port, other = free_port(), free_port()
    tunnels = [{"listen": listen(port, [getattr(pki, c) for c in certs]), "connect": connect(echo.port)},
               {"listen": listen(other), "connect": connect(echo.port)}]
    d = daemon(tunnels, ports=[other])
    d.wait_for(f"WARNING: Failed to start tunnel: {tunnel_name(tunnels[0])}.\n"
               "         Error: tls: no certificate to serve.\n")
    assert exchange(other) == b"ping"
    assert not listening(port)
    d.stop()
    assert "".join(server_warning(pki, c) for c in certs) in d.stderr.decode()


@pytest.mark.parametrize("certs,sent", [
    (["client_rsa1024"], None),
    (["client_sha1"], None),
    (["client_sha1", "client"], "client"),
])
def test_refused_client_certificate_is_passed_over(daemon, backend, pki, certs, sent):
    """The backend asks for a certificate without requiring one: a refused one is never sent, and is
    warned about on every connection like one that does not load."""
    be = backend(context=server_context(*pki.server, client_ca=pki.ca_cert))
    port = free_port()
    pairs = [{"cert": getattr(pki, c)[0], "key": getattr(pki, c)[1]} for c in certs]
    tunnels = [{"listen": listen(port),
                "connect": connect(be.port, tls=True, address="localhost", ca=[pki.ca_cert], certs=pairs)}]
    d = daemon(tunnels)
    for _ in range(2):
        assert exchange(port) == b"ping", d.stderr
    time.sleep(0.2)
    d.stop()
    be.close()
    assert [s["cert"] for s in be.seen] == [der_of(pki.client[0]) if sent else None] * 2
    warning = (f"WARNING: Failed to load client certificate and private key: {tunnel_name(tunnels[0])} - 0.\n"
               f"         Error: tls: {REASONS[certs[0]]}.\n")
    assert d.stderr.decode().count(warning) == 2


@pytest.mark.parametrize("pair,error", [
    ("server", None),
    ("server_rsa1024", "EE certificate key too weak"),
    ("server_sha1", "CA signature digest algorithm too weak"),
])
def test_weak_backend_chain_is_refused(daemon, backend, pki, pair, error):
    ctx = lenient(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
    ctx.load_cert_chain(*getattr(pki, pair))
    be = backend(context=ctx)
    port = free_port()
    d = daemon([{"listen": listen(port),
                 "connect": connect(be.port, tls=True, address="localhost", ca=[pki.ca_cert])}])
    reply = exchange(port)
    if error is None:
        assert reply == b"ping", d.stderr
    else:
        assert reply is None
        d.wait_for(f"Error: tls: failed to verify certificate: {error}.")


@pytest.mark.parametrize("policy,pair,accepted", [
    ("optional", "client", True),
    ("optional", "client_rsa1024", False),
    ("required", "client_sha1", False),
    # Not verified at all under these policies, so not judged either.
    ("request", "client_rsa1024", True),
    ("any", "client_sha1", True),
])
def test_weak_client_certificate_presented_to_the_listener(daemon, pki, echo, policy, pair, accepted):
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], **{"client-auth": policy, "ca": [pki.ca_cert]}),
             "connect": connect(echo.port)}])
    ctx = lenient(client_context(pki.ca_cert))
    ctx.load_cert_chain(*getattr(pki, pair))
    reply, facts = echo_over_tls(port, ctx)
    assert (reply == b"ping") == accepted, facts


# ---- a server name written with its final dot ---------------------------------------------------

@pytest.mark.parametrize("settings,sni", [
    ({"server-name": "localhost"}, "localhost"),
    ({"server-name": "localhost."}, "localhost"),
    ({"server-name": "localhost.", "server-verify": "skip"}, "localhost"),
    ({"server-name": "localhost.."}, None),   # one dot only: the rest stays and does not match
])
def test_server_name_with_final_dot(daemon, backend, pki, settings, sni):
    be = backend(context=server_context(*pki.server))
    port = free_port()
    d = daemon([{"listen": listen(port), "connect": connect(be.port, tls=True, ca=[pki.ca_cert], **settings)}])
    reply = exchange(port)
    if sni is None:
        assert reply is None
        d.wait_for(b"Error: tls: failed to verify certificate: hostname mismatch.")
    else:
        assert reply == b"ping", d.stderr
        assert be.seen[-1]["sni"] == sni

"""TLS details seen from real peers where the daemon must behave as other TLS software does: a curve
named twice, certificates of our own that the TLS library refuses, and a server name written with
its final dot."""
import pytest

from tls_support import Backend, TlsPki, Tunnels, connect, echo_plain, free_port, listen, s_client


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return TlsPki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def echo():
    b = Backend()
    yield b
    b.close()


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
    with Tunnels(vextrolan, tmp_path, tunnels) as d:
        assert echo_plain(entry) == b"ping", d.stderr
        if listen_custom:
            # The listener's first group wins over the client's order.
            ok, out = s_client(hop, "-groups", "X25519:P-256:P-384", "-CAfile", pki.ca_cert)
            first = {"p256": "prime256v1", "p384": "secp384r1"}[listen_custom.split()[1].rstrip(",").lower()]
            assert ok and first in out.split("Server Temp Key: ")[1].split("\n")[0], out
        assert b"WARNING" not in d.stderr

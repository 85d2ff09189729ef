"""Custom TLS strings seen from peers: versions, cipher suites, curves, ALPN and session tickets on
the listener, the same on the backend dial, and the strings that abort the start."""
import ssl
import time

import pytest

from helpers import (Daemon, client_context, connect, echo_over_tls, exchange, free_port, listen, s_client,
                     server_context, write_config)


@pytest.fixture
def one_listener(daemon, pki, echo):
    """A TLS listener relaying to the echo backend, with the given custom string."""
    def start(custom, certs=None):
        port = free_port()
        daemon([{"listen": listen(port, certs or [pki.server], custom=custom), "connect": connect(echo.port)}])
        return port
    return start


def _v(name):
    return getattr(ssl.TLSVersion, name)


VERSION_CASES = [
    # listener custom string, client min, client max, accepted
    ("", "TLSv1_2", "TLSv1_2", True),
    ("", "TLSv1_3", "TLSv1_3", True),
    ("minVersion: tls1.3", "TLSv1_2", "TLSv1_2", False),
    ("minVersion: tls1.3", "TLSv1_3", "TLSv1_3", True),
    ("maxVersion: TLS1.2", "TLSv1_3", "TLSv1_3", False),
    ("maxVersion: TLS1.2", "TLSv1_2", "TLSv1_3", True),
    ("minVersion: ssl3.0", "TLSv1_3", "TLSv1_3", True),
    ("maxVersion: ssl3.0", "TLSv1_2", "TLSv1_3", False),
    ("minVersion: tls1.3; maxVersion: tls1.2", "TLSv1_2", "TLSv1_3", False),
]


@pytest.mark.parametrize("custom,lo,hi,accepted", VERSION_CASES)
def test_listener_versions(one_listener, pki, custom, lo, hi, accepted):
    port = one_listener(custom)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, min_version=_v(lo), max_version=_v(hi)))
    assert (reply == b"ping") == accepted, facts


@pytest.mark.parametrize("custom,flag,accepted", [
    ("", "-tls1", True), ("", "-tls1_1", True), ("minVersion: tls1.2", "-tls1_1", False),
    ("minVersion: ssl3.0", "-tls1", True)])
def test_listener_legacy_versions(one_listener, pki, custom, flag, accepted):
    # The default range reaches down to TLS 1.0; the peer must lower its own security level for it.
    port = one_listener(custom)
    ok, out = s_client(port, flag, "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", pki.ca_cert)
    assert ok == accepted, out
    if accepted:
        assert "Protocol  : " + {"-tls1": "TLSv1\n", "-tls1_1": "TLSv1.1\n"}[flag] in out


SUITE_CASES = [
    # listener suites, client max version, client TLS 1.2 suites, accepted
    ("ecdhe_ecdsa-aes_128_gcm_sha256", "TLSv1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", True),
    ("ecdhe_ecdsa-aes_128_gcm_sha256", "TLSv1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", False),
    ("ecdhe_ecdsa-aes_128_gcm_sha256", "TLSv1_3", "ECDHE-ECDSA-AES256-GCM-SHA384", True),
    ("rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", "TLSv1_2", "ALL", False),
    ("rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", "TLSv1_3", "ALL", True),
    ("ecdhe_rsa-rc4_128_sha, ecdhe_ecdsa-aes_256_cbc_sha", "TLSv1_2", "ECDHE-ECDSA-AES256-SHA", True),
]


@pytest.mark.parametrize("suites,hi,client_suites,accepted", SUITE_CASES)
def test_listener_cipher_suites(one_listener, pki, suites, hi, client_suites, accepted):
    port = one_listener("cipherSuites: " + suites)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, max_version=_v(hi), ciphers=client_suites))
    assert (reply == b"ping") == accepted, facts


@pytest.mark.parametrize("flag,pair,groups,expected", [
    ("-tls1_3", "ec", "X25519:P-521", "secp521r1"),     # our order wins over the client's
    ("-tls1_2", "rsa", "X25519:P-521", "secp521r1"),
    ("-tls1_3", "ec", "X25519", "X25519"),
    ("-tls1_3", "ec", "P-384", None),                   # no listed curve: refused
])
def test_listener_curve_preferences(one_listener, pki, flag, pair, groups, expected):
    port = one_listener("curvePreferences: P521, x25519", [pki.server if pair == "ec" else pki.server_rsa])
    ok, out = s_client(port, flag, "-groups", groups, "-CAfile", pki.ca_cert)
    assert ok == (expected is not None), out
    if expected:
        assert "Server Temp Key: " in out and expected in out.split("Server Temp Key: ")[1].split("\n")[0]


ALPN_CASES = [
    # listener protocols, client offer, accepted, chosen
    ("h2, foo", ["foo", "h2"], True, "h2"),
    ("h2, foo", ["bar"], False, None),
    ("h2, foo", ["http/1.1"], True, None),
    ("h2, foo", ["bar", "http/1.1"], True, None),
    ("h2, foo", None, True, None),
    ("foo", ["http/1.1"], False, None),
    ("Foo", ["foo"], False, None),
]


@pytest.mark.parametrize("ours,offer,accepted,chosen", ALPN_CASES)
def test_listener_alpn(one_listener, pki, ours, offer, accepted, chosen):
    port = one_listener("nextProtos: " + ours)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, alpn=offer))
    assert (reply == b"ping") == accepted, facts
    if accepted:
        assert facts["alpn"] == chosen


@pytest.mark.parametrize("custom,hi,ticket", [
    ("", "TLSv1_3", True), ("", "TLSv1_2", True),
    ("sessionTicketsDisabled: true", "TLSv1_3", False), ("SessionTicketsDisabled: true", "TLSv1_2", False),
])
def test_session_tickets(one_listener, pki, custom, hi, ticket):
    port = one_listener(custom)
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, max_version=_v(hi)))
    assert reply == b"ping"
    assert facts["session"].has_ticket == ticket


@pytest.mark.parametrize("custom,relayed,chosen", [
    ("nextProtos: foo, bar", True, "bar"),
    ("nextProtos: h2,", False, None),
    ("maxVersion: tls1.1", False, None),
])
def test_backend_custom(daemon, backend, pki, custom, relayed, chosen):
    be = backend(context=server_context(*pki.server, alpn=["bar", "x"]))
    port = free_port()
    d = daemon([{"listen": listen(port),
                 "connect": connect(be.port, tls=True, address="localhost", ca=[pki.ca_cert], custom=custom)}])
    reply = exchange(port)
    assert (reply == b"ping") == relayed
    if relayed:
        assert be.seen[-1]["alpn"] == chosen
    else:
        d.wait_for({"nextProtos: h2,": b"Error: tls: invalid NextProtos value.",
                    "maxVersion: tls1.1": b"Error: tls: no supported versions satisfy MinVersion and MaxVersion."
                    }[custom])
        assert not be.seen


@pytest.mark.parametrize("custom,reached", [
    ("", False),                    # the dial offers TLS 1.2 and 1.3 only by default
    ("minVersion: tls1.0", True),
])
def test_backend_versions(daemon, s_server, pki, custom, reached):
    server = s_server("-cert", pki.server[0], "-key", pki.server[1], "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    port = free_port()
    daemon([{"listen": listen(port),
             "connect": connect(server.port, tls=True, address="localhost", ca=[pki.ca_cert], custom=custom)}])
    assert (exchange(port, b"ping\n") == b"gnip\n") == reached


@pytest.mark.parametrize("side,custom,message", [
    ("listen", "tickets: 1", b'Error: Unknown custom setting: "tickets".'),
    ("listen", "maxVersion: TLS1.4", b'Error: Invalid custom setting: "maxVersion: TLS1.4".'),
    ("connect", "curvePreferences: X25519, P-256", b'Error: Invalid custom setting: "CurvePreferences: P-256".'),
    ("connect", "cipherSuites: TLS_AES_128_GCM_SHA256",
     b'Error: Invalid custom setting: "cipherSuites: tls_aes_128_gcm_sha256".'),
])
def test_invalid_custom_string_aborts(vextrolan, tmp_path, pki, side, custom, message):
    port, bport = free_port(), free_port()
    tunnel = {"listen": listen(port, [pki.server]), "connect": connect(bport, tls=True)}
    tunnel[side]["custom"] = custom
    with Daemon.foreground(vextrolan, write_config(tmp_path / "config.json", {"tunnels": [tunnel]})) as d:
        assert d.finish() == 2
        err = d.stderr
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{bport}>".encode()
    assert b"ABORTED: Tunnel " + name + b" " + side.encode() + b" settings is invalid.\n         " + message + b"\n" \
        in err


def test_connect_custom_ignored_without_tls(daemon, echo):
    port = free_port()
    daemon([{"listen": listen(port), "connect": connect(echo.port, custom="bogus: 1")}])
    assert exchange(port) == b"ping"

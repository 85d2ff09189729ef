"""TLS on both sides of a tunnel, seen from real peers: client-certificate policies, pinning,
certificate choice by server name, backend verification, the custom settings and their aborts, the
dial time-out and the close."""
import os
import pathlib
import socket
import ssl
import subprocess
import threading
import time

import pytest

import relay_support
from support import Daemon, write_config
from tls_support import (Backend, SServer, TlsPki, Tunnels, client_context, connect, der_of, echo_over_tls, echo_plain,
                         free_port, listen, listening, s_client, server_context, tls_records)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return TlsPki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def echo():
    b = Backend()
    yield b
    b.close()


def backend_tls(pki, **kw):
    cert, key = kw.pop("pair", pki.server)
    return Backend(server_context(cert, key, **kw))


# ---- listener: client-certificate policies -------------------------------------------------------

POLICY_CASES = [
    # policy, client certificate, accepted
    ("", None, True), ("", "trusted", True), ("", "untrusted", True),
    ("request", None, True), ("request", "trusted", True), ("request", "untrusted", True),
    ("any", None, False), ("any", "trusted", True), ("any", "untrusted", True),
    ("optional", None, True), ("optional", "trusted", True), ("optional", "untrusted", False),
    ("required", None, False), ("required", "trusted", True), ("required", "untrusted", False),
    (" Required ", "trusted", True),
]


@pytest.mark.parametrize("policy,client,accepted", POLICY_CASES)
def test_client_certificate_policy(vextrolan, tmp_path, pki, echo, policy, client, accepted):
    port = free_port()
    pair = {"trusted": pki.client, "untrusted": pki.client_untrusted}.get(client, (None, None))
    with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server], **{"client-auth": policy,
                                                                                "ca": [pki.ca_cert]}),
                                        "connect": connect(echo.port)}]) as d:
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert, *pair))
        assert (reply == b"ping") == accepted, facts
        # A refused client is not a daemon error: nothing is reported.
        assert b"WARNING" not in d.stderr


def test_client_ca_names_sent_as_acceptable_authorities(vextrolan, tmp_path, pki, echo):
    port = free_port()
    with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server], **{"client-auth": "request",
                                                                                "ca": [pki.ca_cert]}),
                                        "connect": connect(echo.port)}]):
        ok, out = s_client(port, "-CAfile", pki.ca_cert, stdin=b"x")
        assert "Acceptable client certificate CA names\nCN = Test CA" in out


# ---- pinning ------------------------------------------------------------------------------------

LISTENER_PIN_CASES = [
    # policy, client chain (cert file, key file), CA texts, accepted
    # The intermediate counts only when it stands in the verified chain.
    ("optional", "client_chain", ["int"], True),
    ("required", "client_chain", ["int"], True),
    ("any", "client_chain", ["int"], False),
    ("request", "client_chain", ["int"], False),
    # The client's own certificate always counts.
    ("any", "client", ["ca", "client"], True),
    ("optional", "client", ["ca"], False),
    ("optional", "client_with_root", ["ca"], True),
    # A rogue leaf with a copy of a pinned certificate.
    ("any", "client_rogue", ["int"], False),
    # No certificate sent while pinning.
    ("request", None, ["ca", "client"], False),
    ("optional", None, ["ca", "client"], False),
    # No certificate asked: the pin is never consulted.
    ("", None, ["ca"], True),
]


@pytest.mark.parametrize("policy,client,cas,accepted", LISTENER_PIN_CASES)
def test_listener_pinning(vextrolan, tmp_path, pki, echo, policy, client, cas, accepted):
    files = {"ca": pki.ca_cert, "int": pki.int_cert, "client": pki.client[0]}
    pairs = {"client_chain": (pki.client_chain, pki.client_via_int[1]), "client": pki.client,
             "client_with_root": (pki.client_with_root, pki.client[1]),
             "client_rogue": (pki.client_rogue_chain, pki.client_untrusted[1]), None: (None, None)}
    port = free_port()
    with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server], **{
            "client-auth": policy, "client-verify": "Cert", "ca": [files[c] for c in cas]}),
            "connect": connect(echo.port)}]):
        # The client does not verify the server here: with a trust store OpenSSL would add the
        # root to the chain it sends.
        reply, facts = echo_over_tls(port, client_context(None, *pairs[client], verify=False))
        assert (reply == b"ping") == accepted, facts


BACKEND_PIN_CASES = [
    # server chain, CA texts, error (None: relayed)
    ("chain", ["ca", "int"], None),                      # the intermediate counts through the chain
    ("chain", ["ca"], "Failed to verify server certificate"),  # the root is not presented
    ("leaf", ["ca", "leaf"], None),
    ("extra", ["ca", "other"], "Failed to verify server certificate"),  # beyond the verified chain
    ("untrusted", ["other", "untrusted"], None),         # pinned and chained to a configured root
    # Every configured certificate is a trust anchor, the pinned leaf included.
    ("untrusted", ["ca", "untrusted"], None),
    ("untrusted", ["ca"], "tls: failed to verify certificate: unable to get local issuer certificate"),
]


@pytest.mark.parametrize("chain,cas,error", BACKEND_PIN_CASES)
def test_backend_pinning(vextrolan, tmp_path, pki, chain, cas, error):
    pairs = {"chain": (pki.server_chain, pki.server_via_int[1]), "leaf": pki.server,
             "extra": (pki.server_chain_extra, pki.server_via_int[1]), "untrusted": pki.server_untrusted}
    files = {"ca": pki.ca_cert, "int": pki.int_cert, "leaf": pki.server[0], "other": pki.other_cert,
             "untrusted": pki.server_untrusted[0]}
    backend = Backend(server_context(*pairs[chain]))
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, address="localhost",
                                                               ca=[files[c] for c in cas],
                                                               **{"server-verify": "cert"})}]) as d:
            reply = echo_plain(port)
            if error is None:
                assert reply == b"ping"
            else:
                assert reply is None
                d.wait_for_stderr(b"Failed to dial to backend server")
                time.sleep(0.2)
                text = d.stderr.decode()
                assert any(e in text for e in error.split("|")), text
                if error.startswith("Failed to verify"):
                    assert f"Error: {error}." in text
    finally:
        backend.close()


# ---- listener certificate choice ----------------------------------------------------------------

@pytest.mark.parametrize("sni,expected", [("b.test", "b"), ("a.test", "a"), ("c.test", "a"), (None, "a")])
def test_certificate_chosen_by_server_name(vextrolan, tmp_path, pki, echo, sni, expected):
    port = free_port()
    with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.a_test, pki.b_test]),
                                        "connect": connect(echo.port)}]):
        reply, facts = echo_over_tls(port, client_context(verify=False), server_hostname=sni)
        assert reply == b"ping"
        assert facts["cert"] == der_of({"a": pki.a_test, "b": pki.b_test}[expected][0])


def test_certificate_chosen_by_client_algorithms(vextrolan, tmp_path, pki, echo):
    port = free_port()
    with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server, pki.server_rsa]),
                                        "connect": connect(echo.port)}]):
        rsa_only = client_context(pki.ca_cert, max_version=ssl.TLSVersion.TLSv1_2, ciphers="ECDHE-RSA-AES128-GCM-SHA256")
        reply, facts = echo_over_tls(port, rsa_only)
        assert reply == b"ping" and facts["cert"] == der_of(pki.server_rsa[0])
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
        assert reply == b"ping" and facts["cert"] == der_of(pki.server[0])


# ---- backend verification -----------------------------------------------------------------------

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
def test_backend_verification(vextrolan, tmp_path, pki, settings, pair, relayed, sni):
    files = {"ca": pki.ca_cert, "other": pki.other_cert}
    settings = dict(settings)
    if "ca" in settings:
        settings["ca"] = [files[c] for c in settings["ca"]]
    backend = Backend(server_context(*{"server": pki.server, "a_test": pki.a_test,
                                       "untrusted": pki.server_untrusted}[pair]))
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, **settings)}]) as d:
            reply = echo_plain(port)
            assert (reply == b"ping") == relayed, d.stderr
            if relayed:
                assert backend.seen[-1]["sni"] == sni
            else:
                d.wait_for_stderr(b"WARNING: Failed to dial to backend server: <127.0.0.1:")
    finally:
        backend.close()


def test_backend_requires_client_certificate(vextrolan, tmp_path, pki):
    # s_server names its CA as the acceptable authority, so the second certificate is the one that fits.
    backend = SServer("-cert", pki.server[0], "-key", pki.server[1], "-Verify", "1", "-CAfile", pki.ca_cert)
    port, bare = free_port(), free_port()
    certs = [{"cert": pki.client_untrusted[0], "key": pki.client_untrusted[1]},
             {"cert": pki.client[0], "key": pki.client[1]}]
    try:
        with Tunnels(vextrolan, tmp_path, [
                {"listen": {"address": "127.0.0.1", "port": port},
                 "connect": connect(backend.port, tls=True, address="localhost", ca=[pki.ca_cert], certs=certs)},
                {"listen": {"address": "127.0.0.1", "port": bare},
                 "connect": connect(backend.port, tls=True, address="localhost", ca=[pki.ca_cert])}]):
            assert echo_plain(port, b"ping\n") == b"gnip\n"
            # Without a certificate the server refuses (under TLS 1.3 on the first exchange).
            assert echo_plain(bare, b"ping\n") is None
    finally:
        out = backend.stop()
    assert "subject=CN = client\n" in out or "CN = client\n" in out, out
    assert "client other" not in out


def test_dial_times_out_on_silent_backend(vextrolan, tmp_path):
    backend = Backend(silent=True)
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, timeout=2,
                                                               **{"server-verify": "skip"})}]) as d:
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                assert s.recv(10) == b""
            elapsed = time.monotonic() - start
            d.wait_for_stderr(b"i/o timeout")
            assert 1.5 < elapsed < 6
            assert f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{backend.port}>."\
                .encode() in d.stderr
    finally:
        backend.close()


def strict_eof(ctx):
    """Python may tell OpenSSL to take a TCP end without close-notify for a clean end; these tests
    need to tell the two apart."""
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


def test_backend_close_ends_client_with_close_notify(vextrolan, tmp_path, pki):
    backend = Backend(greeting=b"bye", hang_up=True)
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server]), "connect": connect(backend.port)}]):
            ctx = strict_eof(client_context(pki.ca_cert))
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as t:
                    got = b""
                    while len(got) < 3:
                        got += t.recv(10)
                    assert got == b"bye"
                    # Without a close-notify this raises SSLEOFError.
                    assert t.recv(10) == b""
    finally:
        backend.close()


# ---- custom settings seen from peers ------------------------------------------------------------

def one_listener(vextrolan, tmp_path, backend, custom, certs=None, **extra):
    port = free_port()
    return port, Tunnels(vextrolan, tmp_path, [{"listen": listen(port, certs, custom=custom, **extra),
                                                "connect": connect(backend.port)}])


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
def test_listener_versions(vextrolan, tmp_path, pki, echo, custom, lo, hi, accepted):
    port, tunnels = one_listener(vextrolan, tmp_path, echo, custom, [pki.server])
    with tunnels:
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert, min_version=_v(lo), max_version=_v(hi)))
        assert (reply == b"ping") == accepted, facts


@pytest.mark.parametrize("custom,flag,accepted", [
    ("", "-tls1", True), ("", "-tls1_1", True), ("minVersion: tls1.2", "-tls1_1", False),
    ("minVersion: ssl3.0", "-tls1", True)])
def test_listener_legacy_versions(vextrolan, tmp_path, pki, echo, custom, flag, accepted):
    # The default range reaches down to TLS 1.0; the peer must lower its own security level for it.
    port, tunnels = one_listener(vextrolan, tmp_path, echo, custom, [pki.server])
    with tunnels:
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
def test_listener_cipher_suites(vextrolan, tmp_path, pki, echo, suites, hi, client_suites, accepted):
    port, tunnels = one_listener(vextrolan, tmp_path, echo, "cipherSuites: " + suites, [pki.server])
    with tunnels:
        ctx = client_context(pki.ca_cert, max_version=_v(hi), ciphers=client_suites)
        reply, facts = echo_over_tls(port, ctx)
        assert (reply == b"ping") == accepted, facts


@pytest.mark.parametrize("flag,pair,groups,expected", [
    ("-tls1_3", "ec", "X25519:P-521", "secp521r1"),     # our order wins over the client's
    ("-tls1_2", "rsa", "X25519:P-521", "secp521r1"),
    ("-tls1_3", "ec", "X25519", "X25519"),
    ("-tls1_3", "ec", "P-384", None),                   # no listed curve: refused
])
def test_listener_curve_preferences(vextrolan, tmp_path, pki, echo, flag, pair, groups, expected):
    certs = [pki.server if pair == "ec" else pki.server_rsa]
    port, tunnels = one_listener(vextrolan, tmp_path, echo, "curvePreferences: P521, x25519", certs)
    with tunnels:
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
def test_listener_alpn(vextrolan, tmp_path, pki, echo, ours, offer, accepted, chosen):
    port, tunnels = one_listener(vextrolan, tmp_path, echo, "nextProtos: " + ours, [pki.server])
    with tunnels:
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert, alpn=offer))
        assert (reply == b"ping") == accepted, facts
        if accepted:
            assert facts["alpn"] == chosen


@pytest.mark.parametrize("custom,relayed,chosen", [
    ("nextProtos: foo, bar", True, "bar"),
    ("nextProtos: h2,", False, None),
    ("maxVersion: tls1.1", False, None),
])
def test_backend_custom(vextrolan, tmp_path, pki, custom, relayed, chosen):
    backend = Backend(server_context(*pki.server, alpn=["bar", "x"]))
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, address="localhost",
                                                               ca=[pki.ca_cert], custom=custom)}]) as d:
            reply = echo_plain(port)
            assert (reply == b"ping") == relayed
            if relayed:
                assert backend.seen[-1]["alpn"] == chosen
            else:
                d.wait_for_stderr(b"Failed to dial to backend server")
                time.sleep(0.1)
                assert {"nextProtos: h2,": b"Error: tls: invalid NextProtos value.",
                        "maxVersion: tls1.1": b"Error: tls: no supported versions satisfy MinVersion and MaxVersion."
                        }[custom] in d.stderr
                assert not backend.seen
    finally:
        backend.close()


@pytest.mark.parametrize("custom,tls_min,reached", [
    ("", "TLSv1_2", False),                 # the dial offers TLS 1.2 and 1.3 only by default
    ("minVersion: tls1.0", "TLSv1", True),
])
def test_backend_versions(vextrolan, tmp_path, pki, custom, tls_min, reached):
    backend = SServer("-cert", pki.server[0], "-key", pki.server[1], "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": connect(backend.port, tls=True, address="localhost",
                                                               ca=[pki.ca_cert], custom=custom)}]):
            assert (echo_plain(port, b"ping\n") == b"gnip\n") == reached
    finally:
        backend.stop()


@pytest.mark.parametrize("custom,hi,ticket", [
    ("", "TLSv1_3", True), ("", "TLSv1_2", True),
    ("sessionTicketsDisabled: true", "TLSv1_3", False), ("SessionTicketsDisabled: true", "TLSv1_2", False),
])
def test_session_tickets(vextrolan, tmp_path, pki, echo, custom, hi, ticket):
    port, tunnels = one_listener(vextrolan, tmp_path, echo, custom, [pki.server])
    with tunnels:
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert, max_version=_v(hi)))
        assert reply == b"ping"
        assert facts["session"].has_ticket == ticket


def test_records_start_small_then_fill(vextrolan, tmp_path, pki):
    backend = Backend(greeting=os.urandom(400 * 1024))
    port, tunnels = one_listener(vextrolan, tmp_path, backend, "", [pki.server])
    try:
        with tunnels:
            sizes = tls_records(port, client_context(pki.ca_cert), 400 * 1024)
    finally:
        backend.close()
    total, small_phase = 0, []
    for n in sizes:
        if total < 128 * 1024:
            small_phase.append(n)
        total += n
    assert max(small_phase) <= 1360
    assert max(sizes) == 16384


def test_records_full_when_sizing_disabled(vextrolan, tmp_path, pki):
    backend = Backend(greeting=os.urandom(400 * 1024))
    port, tunnels = one_listener(vextrolan, tmp_path, backend, "dynamicRecordSizingDisabled: true", [pki.server])
    try:
        with tunnels:
            sizes = tls_records(port, client_context(pki.ca_cert), 400 * 1024)
    finally:
        backend.close()
    assert 16384 in sizes[:8]
    assert sum(1 for n in sizes if n == 16384) >= 20


def test_large_streams_cross_a_tls_hop_byte_exact_both_ways(vextrolan, tmp_path, pki):
    """Plain to TLS to plain in one daemon, 16 MiB of random bytes each way at once, with the reading
    ends pausing now and then, so that writes of many records block part-way and resume."""
    up, down = os.urandom(16 << 20), os.urandom(16 << 20)
    got_up = []

    def backend(conn):
        sender = threading.Thread(target=conn.sendall, args=(down,))
        sender.start()
        got_up.append(relay_support.recv_exactly(conn, len(up), pause_every=16))
        sender.join()

    entry, hop = free_port(), free_port()
    with relay_support.Backend(backend) as be:
        with Tunnels(vextrolan, tmp_path, [
                {"listen": {"address": "127.0.0.1", "port": entry},
                 "connect": connect(hop, tls=True, ca=[pki.ca_cert], **{"server-name": "localhost"})},
                {"listen": listen(hop, [pki.server]), "connect": connect(be.port)}]):
            with socket.create_connection(("127.0.0.1", entry), timeout=30) as c:
                sender = threading.Thread(target=c.sendall, args=(up,))
                sender.start()
                got_down = relay_support.recv_exactly(c, len(down), pause_every=16)
                sender.join()
            be.join()
    assert got_down == down
    assert got_up == [up]


# ---- invalid custom strings ---------------------------------------------------------------------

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
    path = write_config(tmp_path / "config.json", {"tunnels": [tunnel]})
    with Daemon(vextrolan, path) as d:
        d.proc.wait(timeout=10)
        code = d.stop()
    assert code == 2
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{bport}>".encode()
    assert b"ABORTED: Tunnel " + name + b" " + side.encode() + b" settings is invalid.\n         " + message + b"\n" \
        in d.stderr


def test_connect_custom_ignored_without_tls(vextrolan, tmp_path, echo):
    port = free_port()
    with Tunnels(vextrolan, tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                                        "connect": connect(echo.port, custom="bogus: 1")}]):
        assert echo_plain(port) == b"ping"


def test_key_material_warnings_listener_once_backend_per_connection(vextrolan, tmp_path, pki, echo):
    """Texts that do not load can only reach the tunnels through a hand-over file (the loading of
    configured files refuses them first): the listener warns once, the backend for every
    connection, and both go on without them."""
    def text(p):
        return pathlib.Path(p).read_text()
    tls_backend = Backend(server_context(*pki.server))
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
    proc = subprocess.Popen([str(vextrolan), "--daemon", "--mono", "--config", str(path)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not (listening(port) and listening(port2)) and time.monotonic() < deadline:
            time.sleep(0.02)
        reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
        assert reply == b"ping" and facts["cert"] == der_of(pki.server[0])
        assert echo_plain(port2) == b"ping"
        assert echo_plain(port2) == b"ping"
        time.sleep(0.2)
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
        tls_backend.close()
    name = f"<127.0.0.1:{port2} -> localhost:{tls_backend.port}>"
    client_warning = (f"WARNING: Failed to load client certificate and private key: {name} - 0.\n"
                      "         Error: tls: failed to find any PEM data in certificate input.\n"
                      "WARNING: Falied to load CA certificate file: b.pem.\n")
    text = err.decode()
    assert text.count("WARNING: Failed to load server certificate: bad.pem.\n") == 1
    assert text.count("WARNING: Falied to load CA certificate file: keyonly.pem.\n") == 1
    assert text.count(client_warning) == 2


def stalled_reader(port, ca_cert):
    """A TLS client whose small receive buffer fills at once, so that the tunnel's writes to it block
    for as long as it does not read."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    return strict_eof(client_context(ca_cert)).wrap_socket(raw, server_hostname="localhost",
                                                           suppress_ragged_eofs=False)


def wait_until_stalled(backend, quiet=1.0, limit=30):
    """Waits until the backend's sends have stopped moving: every buffer on the way is full, so the
    tunnel's write towards the reader is blocked. A fixed pause is not enough where the kernel's
    buffers are large."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        if backend.sent != last:
            last, since = backend.sent, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)
    pytest.fail("the backend never stopped sending")


def test_close_during_a_blocked_write_sends_no_close_notify(vextrolan, tmp_path, pki):
    """The client stops reading while the backend floods it, then ends its side: the tunnel's write to
    the client is still in progress, so the client connection is closed at once, without waiting to
    send a close-notify; the client sees a cut, neither a close-notify nor a corrupt record."""
    backend = Backend(flood=True)
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server]), "connect": connect(backend.port)}]):
            t = stalled_reader(port, pki.ca_cert)
            try:
                assert t.recv(1)
                wait_until_stalled(backend)
                half = socket.fromfd(t.fileno(), socket.AF_INET, socket.SOCK_STREAM)
                half.shutdown(socket.SHUT_WR)
                half.close()
                start = time.monotonic()
                # A cut, not a close-notify and not a broken record.
                with pytest.raises(ssl.SSLError, match="(?i)unexpected.eof|EOF occurred in violation"):
                    while t.recv(1 << 20):
                        pass
                assert time.monotonic() - start < 5
            finally:
                t.close()
    finally:
        backend.close()


def test_a_write_blocked_past_the_idle_restart_resumes_intact(vextrolan, tmp_path, pki):
    """A reader that stops for longer than the quiet spell after which records start small again: the
    write it held up resumes with the same bytes, and the whole stream arrives."""
    data = os.urandom(16 << 20)
    backend = Backend(greeting=data, hang_up=True)
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server]), "connect": connect(backend.port)}]):
            with stalled_reader(port, pki.ca_cert) as t:
                first = t.recv(1)
                time.sleep(1.5)
                got = first + relay_support.recv_exactly(t, len(data) - 1)
                assert t.recv(1) == b""  # then a close-notify
    finally:
        backend.close()
    assert len(got) == len(data)
    assert got == data

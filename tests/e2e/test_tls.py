"""TLS on both sides of a tunnel, seen from real peers: client-certificate policies, pinning,
certificate choice by server name, backend verification, the custom settings and their aborts, the
dial time-out and the close."""
import os
import pathlib
import socket
import ssl
import time

import pytest

from support import Daemon, write_config
from tls_support import (Backend, SServer, TlsPki, Tunnels, client_context, connect, der_of, echo_over_tls, echo_plain,
                         free_port, listen, s_client, server_context, tls_records)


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


def test_backend_close_ends_client_with_close_notify(vextrolan, tmp_path, pki):
    backend = Backend(greeting=b"bye", hang_up=True)
    port = free_port()
    try:
        with Tunnels(vextrolan, tmp_path, [{"listen": listen(port, [pki.server]), "connect": connect(backend.port)}]):
            ctx = client_context(pki.ca_cert)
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

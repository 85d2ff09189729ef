"""A TLS listener seen from real clients: the client-certificate policies and the certificate chosen
for each client."""
import os
import socket
import ssl

import pytest

from helpers import client_context, connect, echo_over_tls, free_port, listen, recv_exactly, s_client
from pki import der_of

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
def test_client_certificate_policy(daemon, pki, echo, policy, client, accepted):
    port = free_port()
    pair = {"trusted": pki.client, "untrusted": pki.client_untrusted}.get(client, (None, None))
    d = daemon([{"listen": listen(port, [pki.server], **{"client-auth": policy, "ca": [pki.ca_cert]}),
                 "connect": connect(echo.port)}])
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert, *pair))
    assert (reply == b"ping") == accepted, facts
    # A refused client is not a daemon error: nothing is reported.
    assert b"WARNING" not in d.stderr


def test_client_ca_names_sent_as_acceptable_authorities(daemon, pki, echo):
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], **{"client-auth": "request", "ca": [pki.ca_cert]}),
             "connect": connect(echo.port)}])
    ok, out = s_client(port, "-CAfile", pki.ca_cert, stdin=b"x")
    assert "Acceptable client certificate CA names\nCN = Test CA" in out


@pytest.mark.parametrize("sni,expected", [("b.test", "b"), ("a.test", "a"), ("c.test", "a"), (None, "a")])
def test_certificate_chosen_by_server_name(daemon, pki, echo, sni, expected):
    port = free_port()
    daemon([{"listen": listen(port, [pki.a_test, pki.b_test]), "connect": connect(echo.port)}])
    reply, facts = echo_over_tls(port, client_context(verify=False), server_hostname=sni)
    assert reply == b"ping"
    assert facts["cert"] == der_of({"a": pki.a_test, "b": pki.b_test}[expected][0])


def test_certificate_chosen_by_client_algorithms(daemon, pki, echo):
    port = free_port()
    daemon([{"listen": listen(port, [pki.server, pki.server_rsa]), "connect": connect(echo.port)}])
    rsa_only = client_context(pki.ca_cert, max_version=ssl.TLSVersion.TLSv1_2, ciphers="ECDHE-RSA-AES128-GCM-SHA256")
    reply, facts = echo_over_tls(port, rsa_only)
    assert reply == b"ping" and facts["cert"] == der_of(pki.server_rsa[0])
    reply, facts = echo_over_tls(port, client_context(pki.ca_cert))
    assert reply == b"ping" and facts["cert"] == der_of(pki.server[0])


def _resumed(port, ctx, session):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as t:
            t.sendall(b"ping")
            assert recv_exactly(t, 4) == b"ping"
            return t.session_reused, t.session


@pytest.mark.parametrize("version,tickets", [
    (ssl.TLSVersion.TLSv1_3, True), (ssl.TLSVersion.TLSv1_2, True), (ssl.TLSVersion.TLSv1_2, False),
], ids=["tls1.3-ticket", "tls1.2-ticket", "tls1.2-session-id"])
def test_sessions_resume_whichever_thread_serves_the_client(daemon, pki, echo, version, tickets):
    """Connections are spread over the daemon's threads; a session made on one of them resumes on
    all, from a ticket or, for a TLS 1.2 client without tickets, by its session ID."""
    port = free_port()
    daemon([{"listen": listen(port, [pki.server]), "connect": connect(echo.port)}])
    ctx = client_context(pki.ca_cert, max_version=version)
    if not tickets:
        ctx.options |= ssl.OP_NO_TICKET
    reused, session = _resumed(port, ctx, None)
    assert not reused and session.has_ticket == tickets
    # More connections than any test machine has threads, so every thread serves some.
    results = [_resumed(port, ctx, session)[0] for _ in range(3 * (os.cpu_count() or 1) + 4)]
    assert all(results), results

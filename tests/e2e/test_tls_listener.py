"""A TLS listener seen from real clients: the client-certificate policies and the certificate chosen
for each client."""
import ssl

import pytest

from helpers import client_context, connect, echo_over_tls, free_port, listen, s_client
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

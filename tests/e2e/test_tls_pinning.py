"""Pinning ("client-verify" / "server-verify": cert): a configured CA certificate must stand in the
peer's verified chain, on the listener and on the backend side."""
import time

import pytest

from helpers import client_context, connect, echo_over_tls, exchange, free_port, listen, server_context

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
def test_listener_pinning(daemon, pki, echo, policy, client, cas, accepted):
    files = {"ca": pki.ca_cert, "int": pki.int_cert, "client": pki.client[0]}
    pairs = {"client_chain": (pki.client_chain, pki.client_via_int[1]), "client": pki.client,
             "client_with_root": (pki.client_with_root, pki.client[1]),
             "client_rogue": (pki.client_rogue_chain, pki.client_untrusted[1]), None: (None, None)}
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], **{"client-auth": policy, "client-verify": "Cert",
                                                     "ca": [files[c] for c in cas]}),
             "connect": connect(echo.port)}])
    # The client does not verify the server here: with a trust store OpenSSL would add the root to
    # the chain it sends.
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
def test_backend_pinning(daemon, backend, pki, chain, cas, error):
    pairs = {"chain": (pki.server_chain, pki.server_via_int[1]), "leaf": pki.server,
             "extra": (pki.server_chain_extra, pki.server_via_int[1]), "untrusted": pki.server_untrusted}
    files = {"ca": pki.ca_cert, "int": pki.int_cert, "leaf": pki.server[0], "other": pki.other_cert,
             "untrusted": pki.server_untrusted[0]}
    be = backend(context=server_context(*pairs[chain]))
    port = free_port()
    d = daemon([{"listen": listen(port),
                 "connect": connect(be.port, tls=True, address="localhost", ca=[files[c] for c in cas],
                                    **{"server-verify": "cert"})}])
    reply = exchange(port)
    if error is None:
        assert reply == b"ping"
    else:
        assert reply is None
        d.wait_for(b"Failed to dial to backend server")
        time.sleep(0.2)
        text = d.stderr.decode()
        assert error in text, text
        if error.startswith("Failed to verify"):
            assert f"Error: {error}." in text

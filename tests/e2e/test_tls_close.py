"""How a TLS client connection ends: with a close-notify after the backend's last bytes, and towards a
client that had stopped reading with whole records and then a close-notify or a cut."""
import re
import socket
import ssl
import time

import pytest

from helpers import client_context, connect, free_port, listen, stalled_reader, strict_eof


def test_backend_close_ends_client_with_close_notify(daemon, backend, pki):
    be = backend(greeting=b"bye", hang_up=True)
    port = free_port()
    daemon([{"listen": listen(port, [pki.server]), "connect": connect(be.port)}])
    ctx = strict_eof(client_context(pki.ca_cert))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False) as t:
            got = b""
            while len(got) < 3:
                got += t.recv(10)
            assert got == b"bye"
            # Without a close-notify this raises SSLEOFError.
            assert t.recv(10) == b""


def wait_until_stalled(be, quiet=2.0, limit=30):
    """Waits until the backend's sends have stopped moving: every buffer on the way is full, so the
    tunnel's write towards the reader is blocked. A fixed pause is not enough where the kernel's
    buffers are large, and on a loaded machine a thread may stall for a while, hence two seconds."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        if be.sent != last:
            last, since = be.sent, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)
    pytest.fail("the backend never stopped sending")


def test_a_stalled_client_that_ends_its_side_gets_whole_records_then_a_close_notify_or_a_cut(daemon, backend, pki):
    """The client stops reading while the backend floods it, then ends its side. The tunnel reads from
    the backend no more than the client's socket has room for, so mostly it waits for room and ends
    with a close-notify; when its last write is still in progress at the end, the connection is cut
    instead, without a close-notify. Either way, at once, and never in the middle of a record: the
    client gets whole records to the end. (The TLS stream's unit tests drive both ends.)"""
    be = backend(flood=True)
    port = free_port()
    daemon([{"listen": listen(port, [pki.server]), "connect": connect(be.port)}])
    with stalled_reader(port, pki.ca_cert) as t:
        assert t.recv(1)
        wait_until_stalled(be)
        half = socket.fromfd(t.fileno(), socket.AF_INET, socket.SOCK_STREAM)
        half.shutdown(socket.SHUT_WR)
        half.close()
        start = time.monotonic()
        while not be.errors and time.monotonic() - start < 10:
            time.sleep(0.02)
        assert be.errors, "the tunnel never closed the backend"
        # A broken record raises another error than an end without a close-notify.
        try:
            while t.recv(1 << 20):
                pass
        except ssl.SSLError as e:
            assert re.search(r"(?i)unexpected.eof|EOF occurred in violation", str(e)), e
        assert time.monotonic() - start < 5

"""How the listener sizes its TLS records, and large streams whose writes of many records block
part-way and resume."""
import os
import socket
import threading
import time

from helpers import client_context, connect, free_port, listen, recv_exactly, stalled_reader, tls_records


def test_records_start_small_then_fill(daemon, backend, pki):
    be = backend(greeting=os.urandom(400 * 1024))
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], custom=""), "connect": connect(be.port)}])
    sizes = tls_records(port, client_context(pki.ca_cert), 400 * 1024)
    total, small_phase = 0, []
    for n in sizes:
        if total < 128 * 1024:
            small_phase.append(n)
        total += n
    assert max(small_phase) <= 1360
    assert max(sizes) == 16384


def test_records_full_when_sizing_disabled(daemon, backend, pki):
    be = backend(greeting=os.urandom(400 * 1024))
    port = free_port()
    daemon([{"listen": listen(port, [pki.server], custom="dynamicRecordSizingDisabled: true"),
             "connect": connect(be.port)}])
    sizes = tls_records(port, client_context(pki.ca_cert), 400 * 1024)
    assert 16384 in sizes[:8]
    assert sum(1 for n in sizes if n == 16384) >= 20


def test_large_streams_cross_a_tls_hop_byte_exact_both_ways(daemon, backend, pki):
    """Plain to TLS to plain in one daemon, 16 MiB of random bytes each way at once, with the reading
    ends pausing now and then, so that writes of many records block part-way and resume."""
    up, down = os.urandom(16 << 20), os.urandom(16 << 20)
    got_up = []

    def serve(conn):
        sender = threading.Thread(target=conn.sendall, args=(down,))
        sender.start()
        got_up.append(recv_exactly(conn, len(up), pause_every=16))
        sender.join()

    be = backend(serve)
    entry, hop = free_port(), free_port()
    daemon([{"listen": listen(entry),
             "connect": connect(hop, tls=True, ca=[pki.ca_cert], **{"server-name": "localhost"})},
            {"listen": listen(hop, [pki.server]), "connect": connect(be.port)}])
    with socket.create_connection(("127.0.0.1", entry), timeout=30) as c:
        sender = threading.Thread(target=c.sendall, args=(up,))
        sender.start()
        got_down = recv_exactly(c, len(down), pause_every=16)
        sender.join()
    be.join()
    assert got_down == down
    assert got_up == [up]


def test_a_write_blocked_past_the_idle_restart_resumes_intact(daemon, backend, pki):
    """A reader that stops for longer than the quiet spell after which records start small again: the
    write it held up resumes with the same bytes, and the whole stream arrives."""
    data = os.urandom(16 << 20)
    be = backend(greeting=data, hang_up=True)
    port = free_port()
    daemon([{"listen": listen(port, [pki.server]), "connect": connect(be.port)}])
    with stalled_reader(port, pki.ca_cert) as t:
        first = t.recv(1)
        time.sleep(1.5)
        got = first + recv_exactly(t, len(data) - 1)
        assert t.recv(1) == b""  # then a close-notify
    assert len(got) == len(data)
    assert got == data

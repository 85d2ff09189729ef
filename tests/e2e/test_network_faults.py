"""What the relay's sockets do about peers that stop: the TCP options that let a vanished peer go
(keep-alive for an idle one, a user time-out for one with data in flight) are set on both sockets of a
relay, and a relay whose reader has stopped holds little kernel memory however fast its writer goes.
The waits of minutes for a vanished peer are in the soak suite (bench/run soak vanish)."""
import ctypes
import errno
import os
import re
import socket
import subprocess
import time

import pytest

from helpers import Backend, client_context, connect, free_port, listen

SYS_PIDFD_GETFD = 438  # the same number on every architecture
LIBC = ctypes.CDLL(None, use_errno=True)

# Unacknowledged data is given up on after the keep-alive detection time of an idle peer: 15 s idle
# and 9 probes 15 s apart. At most 256 KiB waits unsent in a socket.
EXPECTED = {
    (socket.SOL_SOCKET, socket.SO_KEEPALIVE): 1,
    (socket.IPPROTO_TCP, socket.TCP_KEEPIDLE): 15,
    (socket.IPPROTO_TCP, socket.TCP_KEEPINTVL): 15,
    (socket.IPPROTO_TCP, socket.TCP_KEEPCNT): 9,
    (socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT): 150_000,
    (socket.IPPROTO_TCP, socket.TCP_NODELAY): 1,
    (socket.IPPROTO_TCP, 25): 256 << 10,  # TCP_NOTSENT_LOWAT
}
# Kernel memory (receive and write queues, as ss -m shows them) that the two sockets of one stalled
# relay may hold: a plain relay about 1 MiB, a TLS one 1.7 MiB. Without the bounds they held 3.7 to 8 MiB.
STALLED_BOUND = {"plain": 1 << 20, "tls": 1700 << 10}


def daemon_socket(pid, peer_port=None, local_port=None):
    """A copy of the daemon's TCP socket with that remote (or local) port, taken with pidfd_getfd;
    skips the test where the system does not allow it."""
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            fd = LIBC.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                err = ctypes.get_errno()
                if err in (errno.EPERM, errno.ENOSYS):
                    pytest.skip(f"pidfd_getfd: {os.strerror(err)}")
                continue
            s = socket.socket(fileno=fd)
            try:
                if s.type == socket.SOCK_STREAM and s.family == socket.AF_INET:
                    if peer_port is not None and s.getpeername()[1] == peer_port:
                        return s
                    if local_port is not None and s.getsockname()[1] == local_port and s.getpeername():
                        return s
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    raise AssertionError("no such socket in the daemon")


def kernel_memory(pid, port, backend_port):
    """Bytes in the receive and write queues of the daemon's sockets of one relay (its accepted
    socket on the listener's port, its dialled one to the backend), read with ss -m."""
    out = subprocess.run(["ss", "-tnmpH", "state", "established"], capture_output=True, text=True,
                         check=True).stdout
    held, found = 0, 0
    for entry in re.split(r"\n(?=\S)", out):
        ports = [int(p) for p in re.findall(r":(\d+)\s", entry)[:2]]
        if f"pid={pid}," not in entry or len(ports) < 2 or not (ports[0] == port or ports[1] == backend_port):
            continue
        mem = dict(re.findall(r"([a-z]+)(\d+)", re.search(r"skmem:\(([^)]*)\)", entry).group(1)))
        held += int(mem["r"]) + int(mem["w"])
        found += 1
    assert found == 2, out
    return held


def tunnel(kind, port, backend_port, pki):
    return {"listen": listen(port, [pki.server] if kind == "tls" else None), "connect": connect(backend_port)}


@pytest.mark.parametrize("kind", ["plain", "tls"])
def test_both_sockets_of_a_relay_let_a_vanished_peer_go(daemon, echo, pki, kind):
    port = free_port()
    d = daemon([tunnel(kind, port, echo.port, pki)])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        client = client_context(pki.ca_cert).wrap_socket(raw, server_hostname="localhost") if kind == "tls" else raw
        client.sendall(b"ping")
        assert client.recv(4) == b"ping"
        for side in (daemon_socket(d.proc.pid, local_port=port), daemon_socket(d.proc.pid, peer_port=echo.port)):
            with side:
                got = {key: side.getsockopt(*key) for key in EXPECTED}
                assert got == EXPECTED


def stalled_client(kind, port, pki):
    """A client with a small receive buffer that never reads."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    return client_context(pki.ca_cert).wrap_socket(raw, server_hostname="localhost") if kind == "tls" else raw


@pytest.mark.parametrize("kind", ["plain", "tls"])
def test_a_relay_whose_client_stopped_reading_holds_little_kernel_memory(daemon, pki, kind):
    """The backend floods; the client reads a first block quickly, then stops. Once every queue on the
    way has filled, the daemon's two sockets hold no more than the bound."""
    be = Backend(flood=True)
    try:
        port = free_port()
        d = daemon([tunnel(kind, port, be.port, pki)])
        with stalled_client(kind, port, pki) as client:
            got = 0
            while got < 4 << 20:
                got += len(client.recv(1 << 16))
            # Filled when the backend's sends have not moved for two seconds.
            last, since, deadline = -1, time.monotonic(), time.monotonic() + 30
            while time.monotonic() - since < 2:
                assert time.monotonic() < deadline, "the backend never stopped sending"
                if be.sent != last:
                    last, since = be.sent, time.monotonic()
                time.sleep(0.05)
            held = kernel_memory(d.proc.pid, port, be.port)
            assert held <= STALLED_BOUND[kind], f"{held >> 10} KiB held"
    finally:
        be.close()

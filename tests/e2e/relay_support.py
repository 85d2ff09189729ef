"""Backends and clients for the relay tests: an echo server, a backend that records what it gets,
a listener whose backlog is full, and the ports a process listens on."""
import socket
import threading
import time


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def recv_exactly(sock, n, pause_every=0):
    """Reads n bytes (fewer if the stream ends); with pause_every, sleeps 50 ms after every that many
    reads, so that the sender's writes block now and then."""
    chunks, got = [], 0
    while got < n:
        data = sock.recv(min(1 << 20, n - got))
        if not data:
            break
        chunks.append(data)
        got += len(data)
        if pause_every and len(chunks) % pause_every == 0:
            time.sleep(0.05)
    return b"".join(chunks)


def recv_until_closed(sock, limit=1 << 30):
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
        if sum(map(len, chunks)) > limit:
            break
    return b"".join(chunks)


class Backend:
    """A loopback TCP server running `handler(conn)` in a thread per connection."""

    def __init__(self, handler, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.threads = []
        self.accepted = 0
        self._stop = False
        self._acceptor = threading.Thread(target=self._loop, daemon=True)
        self._acceptor.start()

    def _loop(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            # Listed before it runs, so that join() cannot miss a handler that has already begun.
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            try:
                self.handler(conn)
            except OSError:
                pass

    def join(self, timeout=30):
        for t in list(self.threads):
            t.join(timeout)

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


class FullBacklogListener:
    """A listener that never accepts, its accept queue filled, so further connects get no answer."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()

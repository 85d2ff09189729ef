"""Load drivers on 127.0.0.1: backends that hold, echo, flood or never read connections, and clients that open
idle or active connections or make one round trip.

The benchmark suites run them as separate processes (python3 load.py KIND ...), so that the relay
under test is the only thing in its own process; the soak runs import the asyncio classes.
  hold PORT READY COUNT     accepts and holds connections, writing how many into COUNT
  echo PORT READY [BACKLOG] echoes; writes its port into READY (PORT 0: any free port)
  idle PORT N READY         opens N connections and holds them silent until stdin closes
  active PORT N ROUNDS READY  N connections, each exchanging ROUNDS ~1 KB messages while all are open"""
import asyncio
import os
import signal
import socket
import ssl
import sys

from harness import raise_nofile


class Echo:
    """An asyncio echo backend; can be stopped (listener and every connection) and started again on
    the same port."""

    def __init__(self, port=0, backlog=4096):
        self.port, self.backlog = port, backlog
        self.server = None
        self.writers = set()
        self.accepted = 0

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, backlog=self.backlog,
                                                 reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _serve(self, reader, writer):
        self.accepted += 1
        self.writers.add(writer)
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.writers.discard(writer)
            writer.close()

    async def stop(self):
        self.server.close()
        for w in list(self.writers):
            w.transport.abort()
        await self.server.wait_closed()


class Firehose:
    """A backend that writes as fast as the connection takes it, until the connection ends."""

    def __init__(self):
        self.sent = self.accepted = 0
        self.block = os.urandom(65536)

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _serve(self, reader, writer):
        self.accepted += 1
        try:
            while True:
                writer.write(self.block)
                await writer.drain()
                self.sent += len(self.block)
        except (ConnectionError, OSError):
            pass
        finally:
            writer.transport.abort()

    async def stop(self):
        self.server.close()


class Sink:
    """A backend that accepts connections and never reads from them. The receive buffer is set on the
    listener, which the accepted sockets inherit, so that the kernel's share of a flood is small."""

    def __init__(self, rcvbuf):
        self.rcvbuf = rcvbuf
        self.conns = []

    @property
    def accepted(self):
        return len(self.conns)

    async def start(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.task = asyncio.create_task(self._accept())
        return self

    async def _accept(self):
        loop = asyncio.get_running_loop()
        while True:
            conn, _ = await loop.sock_accept(self.sock)
            self.conns.append(conn)

    def drop(self):
        """Closes the connections accepted so far."""
        for c in self.conns:
            c.close()
        self.conns = []

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass
        self.drop()
        self.sock.close()


class EchoProcess:
    """The echo backend in a child process of its own, for the runs that need more descriptors
    than one process may have."""

    def __init__(self, ready, backlog=4096):
        self.ready, self.backlog = ready, backlog

    async def start(self):
        self.ready.unlink(missing_ok=True)
        self.proc = await asyncio.create_subprocess_exec(sys.executable, __file__, "echo", "0", str(self.ready),
                                                         str(self.backlog))
        for _ in range(600):
            if self.ready.exists() and self.ready.stat().st_size:
                self.port = int(self.ready.read_text())
                return self
            await asyncio.sleep(0.05)
        await self.stop()
        raise RuntimeError("the echo process did not start")

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.send_signal(signal.SIGTERM)
            await self.proc.wait()


async def open_client(port, ctx=None, timeout=30):
    kw = {"ssl": ctx, "server_hostname": "localhost"} if ctx else {}
    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, limit=1 << 20, **kw), timeout)


async def round_trip(port, ctx=None, size=4096, timeout=15):
    """One connection, size random bytes there and back; True when they came back exactly."""
    payload = os.urandom(size)
    try:
        r, w = await open_client(port, ctx, timeout)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        return False
    try:
        w.write(payload)
        await w.drain()
        return await asyncio.wait_for(r.readexactly(size), timeout) == payload
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
        return False
    finally:
        w.transport.abort()


# ---------------------------------------------------------------- process entry points

async def hold_backend(port, ready_path, count_path):
    """Accepts connections and keeps them open without a byte; writes the count on demand."""
    conns = []

    async def on_conn(reader, writer):
        conns.append(writer)
        with open(count_path, "w") as f:
            f.write(str(len(conns)))
        try:
            await reader.read()  # until the peer goes
        except ConnectionError:
            pass  # a relay that ends resets what it held

    server = await asyncio.start_server(on_conn, "127.0.0.1", port, backlog=65535)
    open(ready_path, "w").write("ok")
    async with server:
        await server.serve_forever()


async def echo_backend(port, ready_path, backlog):
    echo = await Echo(port, backlog).start()
    open(ready_path, "w").write(str(echo.port))
    await asyncio.Event().wait()


async def idle_clients(port, count, ready_path):
    """Opens `count` connections and holds them without sending anything, until stdin closes."""
    socks = []
    sem = asyncio.Semaphore(256)

    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            socks.append(w)

    await asyncio.gather(*(one() for _ in range(count)))
    open(ready_path, "w").write(str(len(socks)))
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def active_clients(port, count, rounds, ready_path):
    """Opens `count` connections, all kept open, and has each exchange `rounds` messages with the
    echo backend while all are open. Prints "ok <connections> errors <n>"."""
    errors = 0
    conns = []
    sem = asyncio.Semaphore(512)

    async def open_one():
        nonlocal errors
        async with sem:
            try:
                conns.append(await asyncio.open_connection("127.0.0.1", port))
            except OSError:
                errors += 1

    await asyncio.gather(*(open_one() for _ in range(count)))
    opened = len(conns)
    barrier = asyncio.Event()

    async def talk(i, r, w):
        nonlocal errors
        await barrier.wait()
        for k in range(rounds):
            msg = f"{i}:{k}:".encode() + b"x" * 1000
            try:
                w.write(msg)
                await w.drain()
                got = await asyncio.wait_for(r.readexactly(len(msg)), 120)
                if got != msg:
                    errors += 1
                    return
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                errors += 1
                return

    tasks = [asyncio.create_task(talk(i, r, w)) for i, (r, w) in enumerate(conns)]
    barrier.set()
    await asyncio.gather(*tasks)
    print(f"ok {opened} errors {errors}", flush=True)
    for _, w in conns:
        w.close()


def main():
    kind = sys.argv[1]
    args = sys.argv[2:]
    if kind == "hold":
        asyncio.run(hold_backend(int(args[0]), args[1], args[2]))
    elif kind == "echo":
        # The soak's echo process holds as many connections as the daemon.
        raise_nofile()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        asyncio.run(echo_backend(int(args[0]), args[1], int(args[2]) if len(args) > 2 else 65535))
    elif kind == "idle":
        asyncio.run(idle_clients(int(args[0]), int(args[1]), args[2]))
    elif kind == "active":
        asyncio.run(active_clients(int(args[0]), int(args[1]), int(args[2]), args[3]))
    else:
        sys.exit(f"load.py: unknown kind {kind}")


if __name__ == "__main__":
    main()

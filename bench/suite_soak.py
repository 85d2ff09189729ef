"""Load and fault runs against the daemon on loopback. Each scenario starts its own foreground
daemon, drives it with asyncio clients and backends in this process, samples the daemon through
/proc (descriptors, RSS, PSS, CPU), stops it with SIGTERM and checks its exit status and standard
error (a sanitizer build reports leaks and errors there). Every run is bounded in time.

Usage: bench/run soak [--binary PATH] [--baseline PATH] [--scale F] [--output FILE] [scenario ...]
Scenarios: plain, tls, slow, blocked, bad, exhaust, outage, silent, reload, vanish (default: all, in that
order; vanish needs root, for network namespaces, and takes about four minutes).

With --baseline PATH every scenario runs against the binary under test and then against the
baseline binary ("vextrolan-base"), each with its own verdict, followed by a table of both
figures side by side and their ratio where a figure is a single number:
  bench/run soak --scale 0.2 --baseline /tmp/vextrolan-prev plain slow"""
import argparse
import asyncio
import contextlib
import datetime
import fcntl
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import time

import harness as h
import vanish
from harness import Failed, Route, check, free_port
from load import Echo, EchoProcess, Firehose, Sink, open_client, round_trip

# The receive buffer of readers that are slow or never read, so that the kernel's share fills fast.
SMALL_RCVBUF = 32768
# AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB before reusing it, which
# would show as growth; a small one keeps the memory figures about the relay.
SMALL_QUARANTINE = ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64"
# What the daemon may hold for a TLS direction whose reader does not read: its TLS records in
# flight and a copy buffer, not what the writer keeps sending.
BLOCKED_TLS_BOUND_KIB = 64


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def small_socket():
    """A non-blocking socket with a small receive buffer, set before connect so the window is small."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)
    s.setblocking(False)
    return s


def queued(sock):
    """Bytes waiting in a socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


@contextlib.asynccontextmanager
async def serving(peer):
    """A backend started for the block and stopped after it."""
    await peer.start()
    try:
        yield peer
    finally:
        await peer.stop()


class Scenario:
    """One scenario's run against one binary: its figures, the problems found, and the daemon's
    start and teardown."""

    def __init__(self, args, work, pki, ctx, binary):
        self.args, self.work, self.pki, self.ctx, self.binary = args, work, pki, ctx, binary
        with open(binary, "rb") as f:
            self.sanitized = b"__asan_init" in f.read()
        self.rows = []       # (figure, value)
        self.problems = []

    def row(self, name, value):
        self.rows.append((name, value))

    def expect(self, cond, what):
        if not cond:
            self.problems.append(what)

    def tunnel(self, listen, connect, tls=False):
        return h.tunnel(Route(listen, connect, listen_tls=tls), self.pki, timeout=5)

    @contextlib.asynccontextmanager
    async def daemon(self, tunnels, prefix=(), asan_extra=""):
        """The daemon for the block; when the block ends normally, its memory and CPU figures and
        the stop with its exit status and sanitizer check are recorded. Killed in any case."""
        d = h.Daemon(self.binary, self.work, tunnels, prefix, asan_extra)
        try:
            yield d
            self.finish(d)
        finally:
            d.kill()

    def pipes(self, d, idle):
        """Idle pipe ends left for the relay's pool: at most 64 pipes per thread."""
        threads = d.mon.threads()
        self.row("idle pipe ends kept by the relay's pool after close", f"{idle} ({threads} threads)")
        self.expect(idle <= 2 * 64 * threads, f"{idle} pipe ends held")

    async def warm_fds(self, d, port, ctx=None):
        """Descriptors (not pipes) once every thread's event loop has served a connection and made
        its own descriptors, which it keeps."""
        ok = await asyncio.gather(*[round_trip(port, ctx) for _ in range(4 * d.mon.threads())])
        check(all(ok), "warm-up round trips failed")
        await asyncio.sleep(0.3)
        return d.mon.kinds()[0]

    def finish(self, d):
        self.row("daemon peak RSS (VmHWM)", mib(d.mon.hwm()))
        self.row("daemon peak PSS (sampled)", mib(d.mon.peak_pss))
        self.row("daemon CPU seconds (user+sys, whole run)", f"{d.mon.cpu():.2f}")
        rc, report = d.stop()
        self.row("exit status after SIGTERM", rc)
        self.expect(rc == 0, f"exit status {rc}")
        self.row("sanitizer reports on stderr", len(report))
        if self.sanitized:
            self.row("leak check at exit: threads scanned", d.scanned)
            self.expect(d.scanned > 0, "the leak check did not run")
        self.expect(not report, "sanitizer report: " + " | ".join(report[:8]))


# ---------------------------------------------------------------- scenarios

async def mass(sc, count, use_tls, size):
    """count connections opened and held together, each exchanging size bytes twice."""
    port = free_port()
    async with serving(EchoProcess(sc.work / "echo.ready")) as echo, \
            sc.daemon([sc.tunnel(port, echo.port, use_tls)]) as d:
        base = await sc.warm_fds(d, port, sc.ctx if use_tls else None)
        cpu0 = d.mon.cpu()
        all_open = asyncio.Event()
        opened = 0
        gate = asyncio.Semaphore(200)  # connects in flight; the rest wait their turn
        results = {"ok": 0, "bad": 0}
        conns = []

        async def one(i):
            nonlocal opened
            async with gate:
                try:
                    r, w = await open_client(port, sc.ctx if use_tls else None, 60)
                except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
                    results["bad"] += 1
                    opened += 1
                    if opened == count:
                        all_open.set()
                    return f"connect: {e!r}"
                conns.append(w)
                try:
                    a = os.urandom(size)
                    w.write(a)
                    await w.drain()
                    good = await asyncio.wait_for(r.readexactly(size), 60) == a
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
                    good = False
            opened += 1
            if opened == count:
                all_open.set()
            if good:
                await all_open.wait()
                try:
                    b = os.urandom(size)
                    w.write(b)
                    await w.drain()
                    good = await asyncio.wait_for(r.readexactly(size), 60) == b
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
                    good = False
            results["ok" if good else "bad"] += 1
            return None

        t0 = time.monotonic()
        tasks = [asyncio.create_task(one(i)) for i in range(count)]
        await asyncio.wait_for(all_open.wait(), 300)
        t_open = time.monotonic() - t0
        held_fds = d.mon.fds()
        outs = await asyncio.wait_for(asyncio.gather(*tasks), 300)
        t_all = time.monotonic() - t0
        for w in conns:
            w.close()
        await asyncio.sleep(0.5)
        for w in conns:
            w.transport.abort()
        end_fds, end_pipes = await d.mon.wait_fds(base)
        errors = [o for o in outs if o]
        sc.row("connections (held open together)", count)
        sc.row("byte-exact round trips (2 per connection)", f"{results['ok']} of {count} connections")
        sc.row("bytes relayed", f"{2 * size * results['ok']} each way ({mib(4 * size * results['ok'])} in all)")
        sc.row("time to open all / whole run", f"{t_open:.1f} s / {t_all:.1f} s")
        sc.row("daemon descriptors (not pipes): start / all open / after close", f"{base} / {held_fds} / {end_fds}")
        sc.row("daemon CPU seconds for the load", f"{d.mon.cpu() - cpu0:.2f}")
        sc.expect(results["ok"] == count, f"{results['bad']} connections failed, e.g. {errors[:3]}")
        sc.expect(held_fds >= base + 2 * count, "not all connections were open at once")
        sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
        sc.pipes(d, end_pipes)


async def scenario_plain(sc):
    want = int(10000 * sc.args.scale)
    # Each relay holds two sockets and the relay keeps some pipes; one process may hold no more than
    # the hard limit, which only a privileged process can raise.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    count = min(want, (hard - 1000) // 2)
    if count < want:
        sc.row("connections asked for / possible under the hard RLIMIT_NOFILE", f"{want} / {count} (limit {hard})")
    await mass(sc, count, False, 4096)
    return f"{count:,} concurrent plain relays move their bytes exactly, and every descriptor is given back."


async def scenario_tls(sc):
    count = int(5000 * sc.args.scale)
    await mass(sc, count, True, 4096)
    return f"{count:,} concurrent TLS-terminated relays move their bytes exactly, and every descriptor is given back."


async def scenario_slow(sc):
    """Backends that write as fast as they can to clients that read 16 KiB every 20 ms."""
    pp, tp = free_port(), free_port()
    conns_per_kind = max(1, int(8 * sc.args.scale))
    seconds = 10
    async with serving(Firehose()) as hose, \
            sc.daemon([sc.tunnel(pp, hose.port), sc.tunnel(tp, hose.port, tls=True)],
                      asan_extra=SMALL_QUARANTINE) as d:
        base_rss = d.mon.rss()
        read = {"plain": 0, "tls": 0}

        async def slow(kind, port, ctx):
            s = small_socket()
            await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port))
            r, w = await asyncio.open_connection(sock=s, ssl=ctx, server_hostname="localhost" if ctx else None,
                                                 limit=65536)
            # asyncio reads ahead into its own buffer up to the limit and then pauses the socket.
            end = time.monotonic() + seconds
            try:
                while time.monotonic() < end:
                    data = await asyncio.wait_for(r.read(16384), 10)
                    if not data:
                        break
                    read[kind] += len(data)
                    await asyncio.sleep(0.02)
            finally:
                w.transport.abort()

        async def midway():
            # By now every buffer on the way is full; anything the daemon kept would grow from here.
            await asyncio.sleep(seconds / 3)
            return d.mon.peak_rss, hose.sent - read["plain"] - read["tls"]

        cpu0 = d.mon.cpu()
        (mid_peak, mid_backlog), *_ = await asyncio.gather(
            midway(), *[slow("plain", pp, None) for _ in range(conns_per_kind)],
            *[slow("tls", tp, sc.ctx) for _ in range(conns_per_kind)])
        sent = hose.sent
        peak = d.mon.peak_rss
        await asyncio.sleep(1)
        total_read = read["plain"] + read["tls"]
        sc.row("slow connections (plain + TLS listener)", f"{conns_per_kind} + {conns_per_kind} for {seconds} s")
        sc.row("bytes written by the backend / read by the clients", f"{mib(sent)} / {mib(total_read)} "
               f"(plain {mib(read['plain'])}, TLS {mib(read['tls'])})")
        sc.row("written but not yet read: a third of the way / at the end",
               f"{mib(mid_backlog)} / {mib(sent - total_read)}")
        sc.row("daemon RSS: before / peak in the first third / peak in all",
               f"{mib(base_rss)} / {mib(mid_peak)} / {mib(peak)}")
        sc.row("daemon CPU seconds for the load", f"{d.mon.cpu() - cpu0:.2f}")
        # What the backend managed to write beyond what was read sits in socket buffers; the daemon
        # itself may hold at most a copy buffer per direction and TLS records in flight.
        # The sanitizer build's allocator keeps per-thread caches and redzones, so it gets more room.
        bound = (48 << 20) if sc.sanitized else (16 << 20)
        sc.expect(peak - base_rss < bound, f"RSS grew by {mib(peak - base_rss)}")
        sc.expect(peak - mid_peak < (4 << 20), f"RSS kept growing: {mib(mid_peak)} then {mib(peak)}")
        sc.expect(total_read > 0, "clients read nothing")
    return ("A backend far faster than its reader does not make the daemon buffer: its memory stays flat "
            "while the backend is held back by TCP flow control.")


async def scenario_blocked(sc):
    """Connections with one direction that cannot move: a reader that never reads, behind a writer
    that writes as fast as it can; each kind against a daemon of its own."""
    n = max(10, int(200 * sc.args.scale))
    for use_tls, reader in ((False, "client"), (True, "client"), (False, "backend"), (True, "backend")):
        await blocked_once(sc, n, use_tls, reader)
    return ("A direction whose reader stops costs the daemon a bounded amount of memory however fast the "
            "writer goes: TCP flow control holds the writer back, and the daemon keeps no more than a "
            "buffer's worth for it.")


async def settled_pss(d, interval=0.5, span=2.0, limit=30.0):
    """The daemon's PSS once it has stayed within 1 % for span seconds, whether it did so within limit
    seconds, and the seconds taken."""
    t0, window, keep = time.monotonic(), [], int(span / interval) + 1
    while True:
        window = (window + [d.mon.pss()])[-keep:]
        took = time.monotonic() - t0
        if len(window) == keep and max(window) <= 1.01 * min(window):
            return window[-1], True, took
        if took >= limit:
            return window[-1], False, took
        await asyncio.sleep(interval)


async def blocked_once(sc, n, use_tls, reader):
    """n connections through one listener whose reader (the client or the backend) never reads while
    the other end floods: the daemon's memory per blocked direction once it stops growing."""
    port, warm = free_port(), free_port()
    ctx = sc.ctx if use_tls else None
    label = f"{'TLS' if use_tls else 'plain'} listener, {reader} never reads"
    loop = asyncio.get_running_loop()
    backend = Firehose() if reader == "client" else Sink(SMALL_RCVBUF)
    block = os.urandom(65536)
    sc.row("-- kind", f"{label}: {n} connections")

    def still_client():
        # A blocking socket that is never read, not asyncio's, which reads ahead up to its limit.
        s = small_socket()
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        return ctx.wrap_socket(s, server_hostname="localhost") if ctx else s

    async def flood_client():
        s = small_socket()
        await loop.sock_connect(s, ("127.0.0.1", port))
        _, w = await asyncio.open_connection(sock=s, ssl=ctx, server_hostname="localhost" if ctx else None)
        return w

    async def pour(w):
        # drain() waits while the transport's buffer is full: the writes block, they do not fail.
        try:
            while True:
                w.write(block)
                await w.drain()
        except (ConnectionError, OSError):
            pass

    async with serving(backend), serving(Echo()) as echo, \
            sc.daemon([sc.tunnel(port, backend.port, use_tls), sc.tunnel(warm, echo.port, use_tls)],
                      asan_extra=SMALL_QUARANTINE) as d:
        # The threads' first connections make what each keeps for later ones; not part of the figure.
        base = await sc.warm_fds(d, warm, ctx)
        pss0, rss0 = d.mon.pss(), d.mon.rss()
        stills, writers, pours = [], [], []
        try:
            if reader == "client":
                stills = await asyncio.gather(*[loop.run_in_executor(None, still_client) for _ in range(n)])
            else:
                writers = await asyncio.gather(*[flood_client() for _ in range(n)])
                pours = [asyncio.create_task(pour(w)) for w in writers]
            deadline = time.monotonic() + 30
            while backend.accepted < n and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            pss, settled, took = await settled_pss(d)
            rss, held = d.mon.rss(), d.mon.fds()
            # Whether every stuck reader has bytes waiting, that is, whether every direction moved
            # until it blocked.
            stuck = [queued(s) for s in (stills if reader == "client" else backend.conns)]
            blocked_writers = sum(1 for w in writers if w.transport.get_write_buffer_size() > 0)
            relayed = backend.accepted
        finally:
            for t in pours:
                t.cancel()
            await asyncio.gather(*pours, return_exceptions=True)
            for w in writers:
                w.transport.abort()
            for s in stills:
                s.close()
            # Bytes a client sent before it went are still the backend's to read, so the daemon may
            # keep a relay as long as the backend holds its end.
            if reader == "backend":
                backend.drop()
        end_fds, end_pipes = await d.mon.wait_fds(base)
        pss_kib, rss_kib = (pss - pss0) / n / 1024, (rss - rss0) / n / 1024
        sc.row(f"{label}: connections relayed to the backend", f"{relayed} of {n}")
        sc.row(f"{label}: readers with bytes waiting / in all", f"{sum(1 for q in stuck if q)} of {len(stuck)}, "
               f"{mib(sum(stuck))}")
        if writers:
            sc.row(f"{label}: flooding clients held back (data in their buffers)", f"{blocked_writers} of {n}")
        sc.row(f"{label}: seconds until the daemon's PSS was stable (within 1 % for 2 s)",
               f"{took:.1f}" + ("" if settled else " (never, stopped at 30)"))
        sc.row(f"{label}: KiB of daemon PSS per blocked direction", f"{pss_kib:.1f}")
        sc.row(f"{label}: KiB of daemon RSS per blocked direction", f"{rss_kib:.1f}")
        sc.row(f"{label}: daemon descriptors (not pipes): start / blocked / after both ends closed",
               f"{base} / {held} / {end_fds}")
        sc.expect(relayed >= n, f"{label}: {relayed} of {n} connections reached the backend")
        sc.expect(all(stuck), f"{label}: {sum(1 for q in stuck if not q)} readers got nothing")
        sc.expect(blocked_writers == len(writers), f"{label}: {len(writers) - blocked_writers} flooding clients "
                                                   "were not held back")
        sc.expect(settled, f"{label}: daemon PSS still growing after 30 s")
        sc.expect(end_fds <= base, f"{label}: descriptors did not return to {base}: {end_fds}")
        if use_tls and not sc.sanitized:
            sc.expect(pss_kib <= BLOCKED_TLS_BOUND_KIB, f"{label}: {pss_kib:.1f} KiB of daemon PSS per blocked "
                                                        f"direction, more than {BLOCKED_TLS_BOUND_KIB} KiB")
        sc.pipes(d, end_pipes)


def client_hello():
    """The bytes of one TLS ClientHello, made with an in-memory TLS client."""
    ctx = ssl.create_default_context()
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


async def scenario_bad(sc):
    pp, tp = free_port(), free_port()
    n = max(1, int(100 * sc.args.scale))
    loop = asyncio.get_running_loop()
    async with serving(Echo()) as echo, \
            sc.daemon([sc.tunnel(pp, echo.port), sc.tunnel(tp, echo.port, tls=True)]) as d:
        base = await sc.warm_fds(d, pp)
        cpu0 = d.mon.cpu()
        hello = client_hello()

        async def raw(port):
            return await open_client(port, None, 30)

        async def closed_by_daemon(r, timeout=15):
            try:
                while await asyncio.wait_for(r.read(65536), timeout):
                    pass
                return True
            except (ConnectionError, OSError):
                return True
            except asyncio.TimeoutError:
                return False

        # Silent clients on both listeners, held open through the rest.
        idle = [await raw(pp) for _ in range(n)] + [await raw(tp) for _ in range(n)]

        async def garbage():
            r, w = await raw(tp)
            w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(4000))
            return await closed_by_daemon(r)

        async def half_hello():
            r, w = await raw(tp)
            w.write(hello[: len(hello) // 2])
            await w.drain()
            await asyncio.sleep(0.05)
            w.transport.abort()
            return True

        async def hello_then_drop():
            r, w = await raw(tp)
            w.write(hello)
            got = await asyncio.wait_for(r.read(5), 15)
            w.transport.abort()
            return got[:1] == b"\x16"  # the server's handshake record came

        def reset_mid_transfer(port, use_tls):
            s = socket.create_connection(("127.0.0.1", port), timeout=15)
            if use_tls:
                s = sc.ctx.wrap_socket(s, server_hostname="localhost")
            try:
                block = os.urandom(65536)
                got = 0
                for _ in range(8):
                    s.sendall(block)
                    got += len(s.recv(65536))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return got > 0
            finally:
                s.close()  # with linger 0: a reset, no close-notify

        bad = await asyncio.gather(
            *[garbage() for _ in range(n)], *[half_hello() for _ in range(n)],
            *[hello_then_drop() for _ in range(n)],
            *[loop.run_in_executor(None, reset_mid_transfer, pp, False) for _ in range(n // 2)],
            *[loop.run_in_executor(None, reset_mid_transfer, tp, True) for _ in range(n // 2)],
            return_exceptions=True)
        bad_ok = sum(1 for b in bad if b is True)
        # Others are served while the silent ones still hang on.
        good = await asyncio.gather(*[round_trip(pp, None, 65536) for _ in range(20)],
                                    *[round_trip(tp, sc.ctx, 65536) for _ in range(20)])
        held = d.mon.fds()
        for r, w in idle:
            w.transport.abort()
        end_fds, end_pipes = await d.mon.wait_fds(base)
        sc.row("silent clients held open (plain + TLS)", f"{n} + {n}")
        sc.row("garbage / half ClientHello / drop after ServerHello / reset mid-transfer",
               f"{n} / {n} / {n} / {n // 2} plain + {n // 2} TLS; behaved as expected: {bad_ok} of {len(bad)}")
        sc.row("good clients served meanwhile (64 KiB each, plain + TLS)", f"{sum(good)} of {len(good)}")
        sc.row("daemon descriptors (not pipes): start / with silent clients / after", f"{base} / {held} / {end_fds}")
        sc.row("daemon CPU seconds for the load", f"{d.mon.cpu() - cpu0:.2f}")
        sc.expect(bad_ok == len(bad), f"bad clients: {[b for b in bad if b is not True][:5]}")
        sc.expect(all(good), "a good client failed while bad ones were around")
        sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
        sc.pipes(d, end_pipes)
    return ("Silent, malformed, aborted and reset clients cost the daemon nothing lasting: others are served "
            "meanwhile and every descriptor comes back.")


async def scenario_exhaust(sc):
    # Relays take descriptors two at a time, so whether the last free one is taken by accept (and the
    # dial then fails) or no descriptor is left for accept at all depends on how many the daemon holds
    # besides: an idle second listener flips that, and both paths are run.
    for spare in (False, True):
        await exhaust_once(sc, spare)
    return ("Out of descriptors, the accept loop backs off instead of spinning, clients that cannot be "
            "dialled for are closed one by one, warnings follow the clients' arrivals, CPU stays low, and "
            "the daemon serves again once descriptors are free.")


async def exhaust_once(sc, spare_listener):
    port = free_port()
    prlimit = shutil.which("prlimit")
    check(prlimit, "prlimit is not installed")
    burst = max(300, int(400 * sc.args.scale))
    hold, arrivals = 8, 25  # seconds, and new connections per second meanwhile
    accept_warn, dial_warn = b"Failed to build connect from client", b"Failed to dial to backend server"
    async with serving(Echo()) as echo:
        tunnels = [sc.tunnel(port, echo.port)] + ([sc.tunnel(free_port(), echo.port)] if spare_listener else [])
        sc.row("-- run", f"{len(tunnels)} listener(s)")
        async with sc.daemon(tunnels, prefix=(prlimit, "--nofile=256:256", "--")) as d:
            base = await sc.warm_fds(d, port)
            conns = []

            def connect():
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                conns.append(s)

            for _ in range(burst):
                connect()
            await asyncio.sleep(3)  # the backlog beyond what fits is dealt with
            # The window measured: every descriptor is in use, the backlog holds the rest, and new
            # clients keep coming.
            cpu0, t0 = d.mon.cpu(), time.monotonic()
            for _ in range(hold * arrivals):
                connect()
                await asyncio.sleep(1 / arrivals)
            cpu1, t1 = d.mon.cpu(), time.monotonic()
            full_fds = d.mon.peak_fds
            accepts = d.per_second(accept_warn, t0, t1)
            dials = d.per_second(dial_warn, t0, t1)
            accept_total, dial_total = d.count(accept_warn), d.count(dial_warn)
            for s in conns:
                s.close()
            end_fds, end_pipes = await d.mon.wait_fds(base)
            await asyncio.sleep(1.5)  # the longest back-off step
            served = await round_trip(port, None, 65536)
            cpu_pct = 100 * (cpu1 - cpu0) / (t1 - t0)
            sc.row("descriptor limit (soft = hard) / connections opened",
                   f"256 / {burst} at once, then {arrivals} a second for {hold} s")
            sc.row("daemon descriptors (not pipes): start / peak of all kinds / after close",
                   f"{base} / {full_fds} / {end_fds}")
            sc.row(f"accept warnings per second over the {hold} s while full", " ".join(map(str, accepts)))
            sc.row(f"dial warnings per second over the {hold} s while full", " ".join(map(str, dials)))
            sc.row("accept warnings / dial warnings in the whole run", f"{accept_total} / {dial_total}")
            sc.row("daemon CPU while full", f"{cpu_pct:.1f} %")
            sc.row("new client served after the connections closed", served)
            sc.expect(full_fds >= 250, f"the limit was never reached ({full_fds} descriptors)")
            sc.expect(max(accepts) <= 2 * arrivals, f"accept warnings not backed off: {accepts}")
            sc.expect(max(dials) <= 2 * arrivals, f"more dial failures than clients arriving: {dials}")
            sc.expect(cpu_pct < 20, f"CPU {cpu_pct:.1f} % while out of descriptors")
            sc.expect(served, "no client served after recovery")
            sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
            sc.pipes(d, end_pipes)


async def scenario_outage(sc):
    pp, tp = free_port(), free_port()
    workers = max(2, int(32 * sc.args.scale))
    phase_len = 3.0
    dial_warn = b"Failed to dial to backend server"
    # One backend, stopped and started again on its port.
    async with serving(Echo()) as echo, \
            sc.daemon([sc.tunnel(pp, echo.port), sc.tunnel(tp, echo.port, tls=True)]) as d:
        base = await sc.warm_fds(d, pp)
        phases = []  # (name, start, end)
        outcomes = []  # (start time, ok)
        stop_at = [None]

        async def worker(i):
            port, ctx = (pp, None) if i % 2 == 0 else (tp, sc.ctx)
            while stop_at[0] is None or time.monotonic() < stop_at[0]:
                t = time.monotonic()
                ok = await round_trip(port, ctx, 8192, timeout=10)
                outcomes.append((t, time.monotonic(), ok))
                if not ok:
                    await asyncio.sleep(0.02)

        cpu0 = d.mon.cpu()
        tasks = [asyncio.create_task(worker(i)) for i in range(workers)]
        for cycle in range(2):
            t = time.monotonic()
            await asyncio.sleep(phase_len)
            phases.append((f"up {cycle + 1}", t, time.monotonic()))
            await echo.stop()
            t = time.monotonic()
            await asyncio.sleep(phase_len)
            phases.append((f"down {cycle + 1}", t, time.monotonic()))
            await echo.start()
        t = time.monotonic()
        await asyncio.sleep(phase_len)
        stop_at[0] = time.monotonic()
        await asyncio.wait_for(asyncio.gather(*tasks), 60)
        phases.append(("up 3", t, stop_at[0]))
        end_fds, end_pipes = await d.mon.wait_fds(base)
        summary = []
        for name, a, b in phases:
            # Connections started in the first 0.3 s of a phase may belong to the one before.
            mine = [ok for t, e, ok in outcomes if a + 0.3 <= t and e < b]
            good = sum(mine)
            warns = d.count(dial_warn, a, b)
            summary.append(f"{name}: {good} ok, {len(mine) - good} failed, {warns} dial warnings")
            if name.startswith("up"):
                sc.expect(good > 0 and good == len(mine), f"{name}: {len(mine) - good} of {len(mine)} failed")
            else:
                sc.expect(good == 0 and warns > 0, f"{name}: {good} relayed, {warns} warnings")
        sc.row(f"phases of {phase_len:.0f} s, {workers} clients in a loop (half plain, half TLS)", "; ".join(summary))
        sc.row("round trips in all", f"{sum(ok for _, _, ok in outcomes)} ok of {len(outcomes)}")
        sc.row("daemon descriptors (not pipes): start / after", f"{base} / {end_fds}")
        sc.row("daemon CPU seconds for the load", f"{d.mon.cpu() - cpu0:.2f}")
        sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
        sc.pipes(d, end_pipes)
    return ("While the backend is down clients are closed with a dial warning each; once it is back new "
            "connections are relayed again, with no restart of the daemon.")



async def warm_round(port, n):
    """n clients that connect and are cut without a byte, so that the allocator and the threads'
    pools have served as many connections as a measurement will hold; at most 200."""
    warm = await asyncio.gather(*[open_client(port, None, 30) for _ in range(min(n, 200))])
    await asyncio.sleep(0.5)
    for _, w in warm:
        w.transport.abort()
    return len(warm)


async def scenario_silent(sc):
    """Clients that connect to a TLS listener with a handshake time-out and never say a word; then,
    for comparison, the memory of as many idle plain relays (client and backend connected, no byte
    either way)."""
    n = max(1, int(5000 * sc.args.scale))
    limit = 5
    tp, pp = free_port(), free_port()
    async with serving(Echo()) as echo:
        t = sc.tunnel(tp, echo.port, tls=True)
        t["listen"]["handshake-timeout"] = limit
        async with sc.daemon([t]) as d:
            base = await sc.warm_fds(d, tp, sc.ctx)
            await warm_round(tp, n)
            await d.mon.wait_fds(base, timeout=10)
            pss0, served_before = d.mon.pss(), echo.accepted
            t0 = time.monotonic()
            silent = await asyncio.gather(*[open_client(tp, None, 30) for _ in range(n)])
            opened = time.monotonic() - t0
            await asyncio.sleep(0.5)
            held, per_client = d.mon.fds(), (d.mon.pss() - pss0) / n

            # Good clients are served all the while the silent ones wait for their time-out.
            good, back_after, deadline = [], None, time.monotonic() + limit + 2
            while time.monotonic() < deadline:
                good += await asyncio.gather(*[round_trip(tp, sc.ctx, 4096) for _ in range(10)])
                if back_after is None and d.mon.kinds()[0] <= base:
                    back_after = time.monotonic() - t0
                await asyncio.sleep(0.1)
            end_fds, end_pipes = await d.mon.wait_fds(base, timeout=10)
            if back_after is None:
                back_after = time.monotonic() - t0
            sc.pipes(d, end_pipes)

            async def closed(reader):
                try:
                    return await asyncio.wait_for(reader.read(1), 5) == b""
                except (ConnectionError, OSError):
                    return True
                except asyncio.TimeoutError:
                    return False

            shut = await asyncio.gather(*[closed(r) for r, _ in silent])
            for _, w in silent:
                w.transport.abort()
            dialled = echo.accepted - served_before

        # As many idle plain relays, each dialled to the backend and holding both sockets, in a
        # daemon of their own, so that none reuses the memory the silent clients left.
        relays = n
        async with sc.daemon([sc.tunnel(pp, echo.port)]) as d:
            plain_base = await sc.warm_fds(d, pp)
            await warm_round(pp, relays)
            await d.mon.wait_fds(plain_base, timeout=10)
            pss0, dialled_before = d.mon.pss(), echo.accepted
            idle = await asyncio.gather(*[open_client(pp, None, 30) for _ in range(relays)])
            deadline = time.monotonic() + 10
            while echo.accepted - dialled_before < relays and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            await asyncio.sleep(0.5)
            per_relay, relayed = (d.mon.pss() - pss0) / relays, echo.accepted - dialled_before
            for _, w in idle:
                w.transport.abort()
            await d.mon.wait_fds(plain_base, timeout=10)
        sc.row("silent TLS clients (handshake-timeout 5 s), opened in", f"{n} in {opened:.1f} s")
        sc.row("daemon descriptors (not pipes): start / with silent clients / after", f"{base} / {held} / {end_fds}")
        sc.row("seconds from the first silent connect until the descriptors were back", f"{back_after:.1f}")
        sc.row("daemon PSS per silent client (KiB)", f"{per_client / 1024:.2f}")
        sc.row(f"daemon PSS per idle plain relay, client and backend connected (KiB; {relays} relays)",
               f"{per_relay / 1024:.2f}")
        sc.row("silent clients closed by the daemon", f"{sum(shut)} of {n}")
        sc.row("good clients served meanwhile (4 KiB each)", f"{sum(good)} of {len(good)}")
        sc.row("backend connections: made / good clients", f"{dialled} / {len(good)}")
        sc.expect(all(shut), f"{n - sum(shut)} silent clients were not closed")
        sc.expect(all(good), "a good client failed while silent ones waited")
        sc.expect(dialled == len(good), f"the backend saw {dialled} connections for {len(good)} good clients")
        sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
        sc.expect(back_after <= opened + limit + 2.5, f"descriptors came back only after {back_after:.1f} s")
        sc.expect(relayed >= relays, f"{relayed} of {relays} idle relays reached the backend")
    return (f"{n:,} silent TLS clients cost the daemon no backend connection, are closed when their handshake "
            "time-out ends, and good clients are served meanwhile.")


def second_certificate(work):
    """Another self-signed certificate for localhost, for a rotation. Its subject differs from the
    first's: a client that trusts two self-signed certificates of one subject may look up the wrong
    one and fail the handshake."""
    cert, key = work / "bench-2.pem", work / "bench-2.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost/O=rotated", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


async def scenario_reload(sc):
    """Reloads that rotate a TLS tunnel's certificate, one after another, under a load of new
    connections and a steady stream through one open connection."""
    reloads = max(20, int(1000 * sc.args.scale))
    tp, pp = free_port(), free_port()
    certs = [(sc.pki["cert"], sc.pki["key"]), second_certificate(sc.work)]
    # Both certificates are trusted, so that every handshake of the load verifies whichever is served.
    ctx = ssl.create_default_context()
    for cert, _ in certs:
        ctx.load_verify_locations(cafile=cert)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify_path = str(sc.work / f"notify-{tp}")
    notify.bind(notify_path)
    notify.setblocking(False)
    os.environ["NOTIFY_SOCKET"] = notify_path
    try:
        async with serving(Echo()) as echo, \
                sc.daemon([sc.tunnel(tp, echo.port, tls=True), sc.tunnel(pp, echo.port)]) as d:
            del os.environ["NOTIFY_SOCKET"]
            tunnels = json.loads(d.config.read_text())["tunnels"]
            base = await sc.warm_fds(d, tp, ctx)
            loop = asyncio.get_running_loop()
            stop = asyncio.Event()
            outcomes = {"ok": 0, "bad": 0}
            gaps = [0.0]
            failed = []

            async def new_connections(port, c):
                while not stop.is_set():
                    try:
                        r, w = await open_client(port, c, 10)
                        payload = os.urandom(1024)
                        w.write(payload)
                        await w.drain()
                        ok = await asyncio.wait_for(r.readexactly(1024), 10) == payload
                        w.close()
                    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError) as e:
                        failed.append(repr(e))
                        ok = False
                    outcomes["ok" if ok else "bad"] += 1

            async def stream():
                # One open connection, one small round trip after another: the longest wait between
                # two answers is the pause a reload causes.
                r, w = await open_client(tp, ctx, 10)
                last = time.monotonic()
                while not stop.is_set():
                    payload = os.urandom(64)
                    w.write(payload)
                    await w.drain()
                    if await asyncio.wait_for(r.readexactly(64), 10) != payload:
                        outcomes["bad"] += 1
                    now = time.monotonic()
                    gaps[0] = max(gaps[0], now - last)
                    last = now
                w.close()

            def drain_notify():
                states = []
                while True:
                    try:
                        states.append(notify.recv(4096))
                    except BlockingIOError:
                        return states

            drain_notify()
            tasks = [asyncio.create_task(new_connections(tp if i % 2 else pp, ctx if i % 2 else None))
                     for i in range(4)]
            streamer = asyncio.create_task(stream())
            # The same load without reloads first: the pause this harness and the machine make anyway.
            await asyncio.sleep(2)
            quiet_gap, gaps[0] = gaps[0], 0.0
            latencies, samples = [], []
            for i in range(reloads):
                tunnels[0]["listen"]["certs"] = [{"cert": certs[(i + 1) % 2][0], "key": certs[(i + 1) % 2][1]}]
                h.write_config(d.config, tunnels, indent=1)
                t0 = time.monotonic()
                d.proc.send_signal(signal.SIGHUP)
                while True:
                    got = b"".join(drain_notify())
                    if b"READY=1" in got:
                        break
                    check(time.monotonic() - t0 < 30, f"reload {i + 1} did not end")
                    await asyncio.sleep(0.0005)
                latencies.append(time.monotonic() - t0)
                if i == reloads // 10 or i == reloads - 1:
                    samples.append((d.mon.rss(), d.mon.fds()))
            stop.set()
            await asyncio.wait_for(asyncio.gather(*tasks, streamer), 60)
            end_fds, end_pipes = await d.mon.wait_fds(base)
            reloaded = d.count(b"SUCCESS: Configuration reloaded:")
            latencies.sort()
            (rss_a, fds_a), (rss_b, fds_b) = samples
            sc.row("reloads (certificate switched each time)", f"{reloaded} of {reloads}")
            sc.row("SIGHUP to READY=1: median / 99th percentile / longest",
                   f"{latencies[len(latencies) // 2] * 1000:.1f} / {latencies[int(len(latencies) * 0.99)] * 1000:.1f} / "
                   f"{latencies[-1] * 1000:.1f} ms")
            sc.row("longest pause of the open stream: 2 s without reloads / during the reloads",
                   f"{quiet_gap * 1000:.1f} / {gaps[0] * 1000:.1f} ms")
            sc.row("round trips of the load: ok / failed", f"{outcomes['ok']} / {outcomes['bad']}")
            sc.row(f"daemon RSS after {reloads // 10 + 1} / all reloads", f"{mib(rss_a)} / {mib(rss_b)}")
            sc.row(f"daemon descriptors: before the load / after {reloads // 10 + 1} and all reloads (load running) / "
                   "after the load", f"{base} / {fds_a} / {fds_b} / {end_fds}")
            sc.expect(reloaded == reloads, f"{reloads - reloaded} reloads did not succeed")
            sc.expect(outcomes["bad"] == 0, f"{outcomes['bad']} round trips failed, e.g. {sorted(set(failed))[:3]}")
            sc.expect(rss_b <= rss_a * 1.01 + (1 << 20), f"memory grew from {mib(rss_a)} to {mib(rss_b)}")
            sc.expect(end_fds <= base, f"descriptors did not return to {base}: {end_fds}")
            sc.pipes(d, end_pipes)
    finally:
        os.environ.pop("NOTIFY_SOCKET", None)
        notify.close()
    return (f"{reloads:,} reloads that switch a TLS listener's certificate under load fail no connection, "
            "and leave memory and descriptors where they were.")


# What the daemon may take to let go of a peer that vanished with data in flight, and to let go of an
# idle one (keep-alive: 15 s idle and 9 probes 15 s apart); how long the scenario waits at most; and
# the kernel memory a relay stalled by a vanished client may hold (both of its sockets).
VANISH_LET_GO_S = 160
VANISH_IDLE_S = (140, 160)
VANISH_WAIT_S = 200
VANISH_IDLE_TIMEOUT_S = 20
STALLED_PLAIN_BOUND = 1 << 20
STALLED_TLS_BOUND = 1700 << 10


async def scenario_vanish(sc):
    """Peers that vanish (their packets dropped, no reset) while the relay runs, each on a tunnel of
    one daemon and a host of its own; the seconds until the daemon has let both connections go, and
    what a stalled relay holds in kernel memory meanwhile."""
    why = vanish.available()
    if why:
        raise Failed(f"vanish: {why}")
    hosts, peers = [], []
    loop = asyncio.get_running_loop()
    try:
        def host():
            hosts.append(vanish.Host())
            return hosts[-1]
        # name: (who vanishes, client mode, backend mode, TLS listener, idle-timeout)
        cases = {
            "backend cut mid-transfer": ("backend", "writer", "sink", False, 0),
            "client cut while the backend sends": ("client", "reader", "flood", False, 0),
            "client cut while the backend sends, TLS listener": ("client", "reader", "flood", True, 0),
            "client vanished after its window filled": ("client", "filler", "flood", False, 0),
            "idle backend cut": ("backend", "idler", "hold", False, 0),
            f"backend cut mid-transfer, idle-timeout {VANISH_IDLE_TIMEOUT_S}": ("backend", "writer", "sink", False,
                                                                                VANISH_IDLE_TIMEOUT_S),
            "live client reading 4 KiB every 2 s (never cut)": (None, "slow", "flood", False, 0),
        }
        tunnels, plan = [], {}
        for name, (who, cmode, bmode, tls, idle) in cases.items():
            client_host = host() if who == "client" else None
            backend_host = host() if who == "backend" else None
            listen_addr = client_host.near if client_host else "127.0.0.1"
            backend_addr = backend_host.far if backend_host else "127.0.0.1"
            lport, bport = free_port(), free_port()
            t = sc.tunnel(lport, bport, tls)
            t["listen"]["address"], t["connect"]["address"] = listen_addr, backend_addr
            if idle:
                t["connect"]["idle-timeout"] = idle
            tunnels.append(t)
            plan[name] = (who, client_host or backend_host, cmode, bmode, tls, listen_addr, lport, backend_addr,
                          bport)
        clients = {}
        async with sc.daemon(tunnels) as d:
            pid = d.proc.pid
            for name, (who, vh, cmode, bmode, tls, laddr, lport, baddr, bport) in plan.items():
                b = vanish.Peer(bmode, baddr, bport, vh if who == "backend" else None)
                peers.append(b)
                check(await loop.run_in_executor(None, b.up), f"{name}: the backend did not start")
                c = vanish.Peer(cmode, laddr, lport,
                                vh if who == "client" else None, sc.pki["cert"] if tls else None)
                peers.append(c)
                clients[name] = c
                check(await loop.run_in_executor(None, c.up), f"{name}: the client did not connect")
            # Data moves, windows fill, and the idle connection goes idle.
            await asyncio.sleep(3)

            def mine(lport, bport, rows=None):
                return [r for r in (rows if rows is not None else vanish.owned_sockets(pid))
                        if r[0] == lport or r[1] == bport]
            for name, (_, _, _, _, _, _, lport, _, bport) in plan.items():
                check(len(mine(lport, bport)) == 2, f"{name}: the relay is not up")
            t0 = time.monotonic()
            for who, vh, *_ in plan.values():
                if vh:
                    vh.vanish()
            gone, mem = {}, {}
            while time.monotonic() - t0 < VANISH_WAIT_S and len(gone) < len(plan) - 1:
                await asyncio.sleep(0.5)
                rows, now = vanish.owned_sockets(pid), time.monotonic() - t0
                for name, (who, _, _, _, _, _, lport, _, bport) in plan.items():
                    held = mine(lport, bport, rows)
                    if who and name not in gone and not held:
                        gone[name] = now
                    if who == "client" and name not in mem and now >= 10:
                        mem[name] = sum(vanish.held_bytes(f) for *_, f in held)
            slow_name = next(n for n, v in plan.items() if v[0] is None)
            slow = plan[slow_name]
            slow_up = len(mine(slow[6], slow[8])) == 2 and clients[slow_name].running()
        for name, (who, *_rest) in plan.items():
            if not who:
                sc.row(f"{name}: still relaying once the others had been let go",
                       f"{'yes' if slow_up else 'no'} ({time.monotonic() - t0:.0f} s)")
                sc.expect(slow_up, f"{name}: cut")
                continue
            took = gone.get(name)
            sc.row(f"{name}: seconds until both connections were let go",
                   f"{took:.0f}" if took is not None else f"more than {VANISH_WAIT_S}")
            if "idle-timeout" in name:
                limit = (0, VANISH_IDLE_TIMEOUT_S + 3)
            elif name.startswith("idle"):
                limit = VANISH_IDLE_S
            else:
                limit = (0, VANISH_LET_GO_S)
            sc.expect(took is not None and limit[0] <= took <= limit[1],
                      f"{name}: let go after {took if took is not None else 'more than ' + str(VANISH_WAIT_S)} s, "
                      f"not within {limit[0]}-{limit[1]} s")
        for name, held in mem.items():
            sc.row(f"{name}: kernel memory of both sockets 10 s after (ss -m, r + w)", mib(held))
            bound = STALLED_TLS_BOUND if "TLS" in name else STALLED_PLAIN_BOUND
            sc.expect(held <= bound, f"{name}: {mib(held)} held, more than {mib(bound)}")
    finally:
        for p in peers:
            p.stop()
        for x in hosts:
            x.close()
    return ("A peer that vanishes is let go within the keep-alive time whether or not data is in flight to it "
            "(a configured idle-timeout sooner), a live reader however slow is not, and a relay stalled by "
            "a vanished client holds little kernel memory.")


SCENARIOS = {
    "plain": scenario_plain,
    "tls": scenario_tls,
    "slow": scenario_slow,
    "blocked": scenario_blocked,
    "bad": scenario_bad,
    "exhaust": scenario_exhaust,
    "outage": scenario_outage,
    "silent": scenario_silent,
    "reload": scenario_reload,
    "vanish": scenario_vanish,
}


def run_one(name, args, work, pki, ctx, binary):
    """One scenario against one binary; the scenario, what it shows, its verdict and seconds taken."""
    sc = Scenario(args, work, pki, ctx, binary)
    t0 = time.monotonic()
    try:
        proves = asyncio.run(SCENARIOS[name](sc))
    except Failed as e:
        proves = "-"
        sc.problems.append(str(e))
    return sc, proves, time.monotonic() - t0


NUMBER = re.compile(r"^(-?\d+(?:\.\d+)?)( MiB| %)?$")


def side_by_side(ours, base):
    """Rows of figure, current value, baseline value, and their ratio where both are one number."""
    def keyed(rows):
        seen, out = {}, {}
        for k, v in rows:
            seen[k] = seen.get(k, 0) + 1
            out[(k, seen[k])] = v
        return out

    b = keyed(base.rows)
    rows = []
    for key, v in keyed(ours.rows).items():
        w = b.get(key, "-")
        m, n = NUMBER.match(str(v)), NUMBER.match(str(w))
        r = h.ratio(float(m.group(1)), float(n.group(1))) if m and n and m.group(2) == n.group(2) else None
        rows.append([key[0], v, w, h.ratio_cell(r)])
    return rows


def main():
    p = argparse.ArgumentParser(prog="bench/run soak", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenarios", nargs="*", metavar="scenario", help=", ".join(SCENARIOS))
    p.add_argument("--binary", default=str(h.ROOT / "build" / "vextrolan"))
    p.add_argument("--baseline", metavar="PATH",
                   help="a second vextrolan binary (e.g. the previous commit's build): every scenario runs "
                        "against it too, as 'vextrolan-base', and the figures are set side by side")
    p.add_argument("--scale", type=float, default=1.0, help="multiplies the connection counts")
    p.add_argument("--output", help="markdown file the figures are appended to "
                                    "(default bench/results/soak-<date>.md)")
    args = p.parse_args()
    binaries = h.vextrolan_binaries(args)
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        p.error(f"unknown scenario {unknown[0]} (choose from {', '.join(SCENARIOS)})")
    limit = h.raise_nofile()
    out = h.result_path(args.output, "", prefix="soak-")

    work = pathlib.Path(tempfile.mkdtemp(prefix="vx-soak-"))
    failures = 0
    against = f" against {binaries['vextrolan-base']}" if args.baseline else ""
    lines = [f"\n## {binaries['vextrolan']}{against} ({datetime.datetime.now():%Y-%m-%d %H:%M}, "
             f"scale {args.scale}, {os.cpu_count()} CPUs, client RLIMIT_NOFILE {limit[0]})\n"]
    print(lines[0].strip())
    try:
        pki = h.make_pki(work)
        ctx = ssl.create_default_context(cafile=pki["cert"])
        for name in names:
            runs = {}
            for label, binary in binaries.items():
                sc, proves, took = run_one(name, args, work, pki, ctx, binary)
                runs[label] = sc
                verdict = "PASS" if not sc.problems else "FAIL"
                failures += verdict == "FAIL"
                which = f", {label}" if args.baseline else ""
                block = [f"### {name}{which}: {verdict} ({took:.0f} s)", "", f"Proves: {proves}", "",
                         h.markdown_table(["figure", "value"], sc.rows, numeric=False)]
                block += [f"\nProblem: {pr}" for pr in sc.problems]
                print("\n".join(block) + "\n", flush=True)
                lines += block + [""]
            if args.baseline:
                block = [f"### {name}: vextrolan against vextrolan-base", "",
                         h.markdown_table(["figure", "vextrolan", "vextrolan-base", "ratio"],
                                          side_by_side(runs["vextrolan"], runs["vextrolan-base"]), numeric=False)]
                print("\n".join(block) + "\n", flush=True)
                lines += block + [""]
    finally:
        shutil.rmtree(work, ignore_errors=True)
        with open(out, "a") as f:
            f.write("\n".join(lines) + "\n")
    print(f"figures appended to {out}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

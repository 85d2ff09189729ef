"""Load and fault runs against the daemon on loopback. Each scenario starts its own foreground
daemon, drives it with asyncio clients and backends in this process, samples the daemon through
/proc (descriptors, RSS, PSS, CPU), stops it with SIGTERM and checks its exit status and standard
error (a sanitizer build reports leaks and errors there). Every run is bounded in time.

Usage: scripts/soak [--binary PATH] [--scale F] [--output FILE] [scenario ...]
Scenarios: plain, tls, slow, bad, exhaust, outage (default: all, in that order)."""
import argparse
import asyncio
import datetime
import json
import os
import pathlib
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:", b"SUMMARY: ",
                   b"WARNING: ThreadSanitizer")


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the daemon and its figures

class Monitor:
    """Samples one process every 100 ms: descriptors, RSS, PSS; peaks are kept."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_fds = self.peak_rss = self.peak_pss = 0
        self.stop_flag = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def kinds(self):
        """Descriptors other than pipes, and pipe ends; idle pipes are kept by the relay's pool."""
        other = pipes = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            if target.startswith("pipe:") and int(fd) > 2:
                pipes += 1
            else:
                other += 1
        return other, pipes

    def rss(self):
        with open(f"/proc/{self.pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def hwm(self):
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        return 0

    def pss(self):
        for line in open(f"/proc/{self.pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
        return 0

    def cpu(self):
        """User plus system CPU seconds so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def reset_peaks(self):
        self.peak_fds = self.peak_rss = self.peak_pss = 0

    def _run(self):
        n = 0
        while not self.stop_flag:
            try:
                self.peak_fds = max(self.peak_fds, self.fds())
                self.peak_rss = max(self.peak_rss, self.rss())
                if n % 3 == 0:
                    self.peak_pss = max(self.peak_pss, self.pss())
            except (FileNotFoundError, ProcessLookupError, ValueError):
                return
            n += 1
            time.sleep(0.1)

    async def wait_fds(self, target, timeout=20):
        """Waits until the descriptors other than pipes are down to target; returns both counts."""
        deadline = time.monotonic() + timeout
        while True:
            other, pipes = self.kinds()
            if other <= target or time.monotonic() > deadline:
                return other, pipes
            await asyncio.sleep(0.1)

    def close(self):
        self.stop_flag = True


class Daemon:
    """The program in the foreground with the given configuration; standard error is collected
    line by line with arrival times."""

    def __init__(self, binary, work, cfg, prefix=(), asan_extra=""):
        path = work / f"cfg-{free_port()}.json"
        path.write_text(json.dumps(cfg, indent=1))
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        env["ASAN_OPTIONS"] += asan_extra
        # Makes the leak check at exit name each thread it scans, which shows that it ran.
        env["LSAN_OPTIONS"] = (env.get("LSAN_OPTIONS", "") + ":log_threads=1").lstrip(":")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        self.proc = subprocess.Popen([*prefix, str(binary), "--foreground", "--mono", "--config", str(path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=env)
        self.lines = []
        self.raw = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 30
        while b"SUCCESS: Start successfully." not in self.raw:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise Failed(f"daemon did not start: {self.raw!r}")
            time.sleep(0.05)
        time.sleep(0.3)  # the listeners open after the success line
        self.mon = Monitor(self.proc.pid)

    def _read(self):
        for line in self.proc.stderr:
            self.raw += line
            self.lines.append((time.monotonic(), line))

    def count(self, needle, since=0.0, until=float("inf")):
        return sum(1 for t, l in list(self.lines) if needle in l and since <= t < until)

    def per_second(self, needle, since, until):
        """Counts of lines holding needle in each whole second of the window."""
        buckets = [0] * max(1, int(until - since))
        for t, l in list(self.lines):
            if needle in l and since <= t < until:
                buckets[min(len(buckets) - 1, int(t - since))] += 1
        return buckets

    def stop(self):
        """SIGTERM; returns the exit status and any sanitizer report found on standard error."""
        self.mon.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.kill()
            rc = "killed after 120 s"
        self.reader.join(timeout=10)
        report = [l.decode(errors="replace").rstrip() for _, l in self.lines
                  if any(m in l for m in SANITIZER_MARKS)]
        self.scanned = sum(1 for _, l in self.lines if b"Processing thread" in l)
        return rc, report

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- peers

class Echo:
    """An asyncio echo backend; can be stopped (listener and every connection) and started again on
    the same port."""

    def __init__(self, port=0):
        self.port = port
        self.server = None
        self.writers = set()

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, backlog=4096,
                                                 reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _serve(self, reader, writer):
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
        self.sent = 0
        self.block = os.urandom(65536)

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _serve(self, reader, writer):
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


def make_cert(work):
    cert, key = work / "server.pem", work / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    ctx = ssl.create_default_context(cafile=str(cert))
    return cert, key, ctx


def tunnel(listen_port, connect_port, certs=None, timeout=5):
    listen = {"address": "127.0.0.1", "port": listen_port}
    if certs:
        listen["certs"] = [{"cert": str(certs[0]), "key": str(certs[1])}]
    return {"listen": listen, "connect": {"address": "127.0.0.1", "port": connect_port, "timeout": timeout}}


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


# ---------------------------------------------------------------- scenarios

class Scenario:
    def __init__(self, args, work, ctx):
        self.args, self.work, self.ctx = args, work, ctx
        self.rows = []       # (figure, value)
        self.problems = []

    def row(self, name, value):
        self.rows.append((name, value))

    def expect(self, cond, what):
        if not cond:
            self.problems.append(what)

    def pipes(self, d, idle):
        """Idle pipe ends left for the relay's pool: at most 64 pipes per thread."""
        threads = len(os.listdir(f"/proc/{d.proc.pid}/task"))
        self.row("idle pipe ends kept by the relay's pool after close", f"{idle} ({threads} threads)")
        self.expect(idle <= 2 * 64 * threads, f"{idle} pipe ends held")

    def daemon(self, tunnels, prefix=(), asan_extra=""):
        return Daemon(self.args.binary, self.work, {"tunnels": tunnels}, prefix, asan_extra)

    async def baseline(self, d, port, ctx=None):
        """Descriptors (not pipes) once every thread's event loop has served a connection and made
        its own descriptors, which it keeps."""
        threads = len(os.listdir(f"/proc/{d.proc.pid}/task"))
        ok = await asyncio.gather(*[round_trip(port, ctx) for _ in range(4 * threads)])
        check(all(ok), "warm-up round trips failed")
        await asyncio.sleep(0.3)
        return d.mon.kinds()[0]

    def finish(self, d, base_fds=None):
        """Memory and CPU figures, then the stop with its exit status and sanitizer check."""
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


class EchoProcess:
    """The echo backend in a child process of its own, for the runs that need more descriptors
    than one process may have."""

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(sys.executable, __file__, "--echo-server",
                                                         stdout=subprocess.PIPE)
        self.port = int((await asyncio.wait_for(self.proc.stdout.readline(), 30)).decode())
        return self

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.send_signal(signal.SIGTERM)
            await self.proc.wait()


def echo_server():
    raise_nofile()

    async def serve():
        echo = await Echo().start()
        print(echo.port, flush=True)
        await asyncio.Event().wait()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    asyncio.run(serve())


async def mass(sc, count, use_tls, size):
    """count connections opened and held together, each exchanging size bytes twice."""
    echo = await EchoProcess().start()
    port = free_port()
    d = sc.daemon([tunnel(port, echo.port, sc.certs if use_tls else None)])
    try:
        base = await sc.baseline(d, port, sc.ctx if use_tls else None)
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
        sc.finish(d)
    finally:
        d.kill()
        await echo.stop()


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
    hose = await Firehose().start()
    pp, tp = free_port(), free_port()
    # AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB before reusing it, which
    # would show as growth here; a small one keeps the figure about the relay.
    d = sc.daemon([tunnel(pp, hose.port), tunnel(tp, hose.port, sc.certs)],
                  asan_extra=":quarantine_size_mb=8:thread_local_quarantine_size_kb=64")
    conns_per_kind = max(1, int(8 * sc.args.scale))
    seconds = 10
    try:
        base_rss = d.mon.rss()
        read = {"plain": 0, "tls": 0}

        async def slow(kind, port, ctx):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
            s.setblocking(False)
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
        sc.finish(d)
    finally:
        d.kill()
        await hose.stop()
    return ("A backend far faster than its reader does not make the daemon buffer: its memory stays flat "
            "while the backend is held back by TCP flow control.")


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
    echo = await Echo().start()
    pp, tp = free_port(), free_port()
    d = sc.daemon([tunnel(pp, echo.port), tunnel(tp, echo.port, sc.certs)])
    n = max(1, int(100 * sc.args.scale))
    loop = asyncio.get_running_loop()
    try:
        base = await sc.baseline(d, pp)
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
        sc.finish(d)
    finally:
        d.kill()
        await echo.stop()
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
    echo = await Echo().start()
    port = free_port()
    prlimit = shutil.which("prlimit")
    check(prlimit, "prlimit is not installed")
    tunnels = [tunnel(port, echo.port)] + ([tunnel(free_port(), echo.port)] if spare_listener else [])
    d = sc.daemon(tunnels, prefix=(prlimit, "--nofile=256:256", "--"))
    sc.row("-- run", f"{len(tunnels)} listener(s)")
    burst = max(300, int(400 * sc.args.scale))
    hold, arrivals = 8, 25  # seconds, and new connections per second meanwhile
    accept_warn, dial_warn = b"Failed to build connect from client", b"Failed to dial to backend server"
    try:
        base = await sc.baseline(d, port)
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
        sc.finish(d)
    finally:
        d.kill()
        await echo.stop()


async def scenario_outage(sc):
    echo = await Echo().start()
    bport = echo.port
    pp, tp = free_port(), free_port()
    d = sc.daemon([tunnel(pp, bport), tunnel(tp, bport, sc.certs)])
    workers = max(2, int(32 * sc.args.scale))
    phase_len = 3.0
    dial_warn = b"Failed to dial to backend server"
    try:
        base = await sc.baseline(d, pp)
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
            echo = await Echo(bport).start()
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
        sc.finish(d)
    finally:
        d.kill()
        await echo.stop()
    return ("While the backend is down clients are closed with a dial warning each; once it is back new "
            "connections are relayed again, with no restart of the daemon.")


SCENARIOS = {
    "plain": scenario_plain,
    "tls": scenario_tls,
    "slow": scenario_slow,
    "bad": scenario_bad,
    "exhaust": scenario_exhaust,
    "outage": scenario_outage,
}


def raise_nofile(n=200000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n), max(hard, n)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenarios", nargs="*", metavar="scenario", help=", ".join(SCENARIOS))
    p.add_argument("--binary", default=str(ROOT / "build" / "vextrolan"))
    p.add_argument("--scale", type=float, default=1.0, help="multiplies the connection counts")
    p.add_argument("--output", help="markdown file the figures are appended to "
                                    "(default bench/results/soak-<date>.md)")
    if sys.argv[1:] == ["--echo-server"]:
        return echo_server()
    args = p.parse_args()
    args.binary = str(pathlib.Path(args.binary).resolve())
    check(os.access(args.binary, os.X_OK), f"no program at {args.binary}")
    names = args.scenarios or list(SCENARIOS)
    with open(args.binary, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        p.error(f"unknown scenario {unknown[0]} (choose from {', '.join(SCENARIOS)})")
    limit = raise_nofile()
    out = pathlib.Path(args.output or ROOT / "bench" / "results" / f"soak-{datetime.date.today()}.md")
    out.parent.mkdir(parents=True, exist_ok=True)

    work = pathlib.Path(tempfile.mkdtemp(prefix="vx-soak-"))
    failures = 0
    lines = [f"\n## {args.binary} ({datetime.datetime.now():%Y-%m-%d %H:%M}, scale {args.scale}, "
             f"{os.cpu_count()} CPUs, client RLIMIT_NOFILE {limit[0]})\n"]
    print(lines[0].strip())
    try:
        cert, key, ctx = make_cert(work)
        for name in names:
            sc = Scenario(args, work, ctx)
            sc.certs = (cert, key)
            sc.sanitized = sanitized
            t0 = time.monotonic()
            try:
                proves = asyncio.run(SCENARIOS[name](sc))
            except Failed as e:
                proves = "-"
                sc.problems.append(str(e))
            verdict = "PASS" if not sc.problems else "FAIL"
            failures += verdict == "FAIL"
            head = f"### {name}: {verdict} ({time.monotonic() - t0:.0f} s)"
            block = [head, "", f"Proves: {proves}", "", "| figure | value |", "|---|---|"]
            block += [f"| {k} | {v} |" for k, v in sc.rows]
            block += [f"\nProblem: {pr}" for pr in sc.problems]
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

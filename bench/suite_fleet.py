"""A fleet of three instances behind HAProxy, each in a network namespace of its own: session
resumption across instances with and without shared ticket keys, the client's address at the
backend, a rolling restart under load, and one instance killed under load. Needs root (network
namespaces); without it the suite says so and ends with status 0.

Usage: bench/run fleet [--binary PATH] [--output FILE] [--reconnects N]

Layout (every address lives inside the namespaces the suite makes and removes; nothing outside them
changes): a balancer namespace holds HAProxy (10.77.9.1:8443, TCP mode, send-proxy-v2, health checks
on /ready of each instance's metrics port), the clients (bound to 10.77.9.2) and the backend (which
reads the PROXY v2 header, records the client address it names, and echoes). Instance i runs in its
own namespace at 10.77.i.2, joined to the balancer's by a veth pair whose far end is 10.77.i.1; it
takes PROXY headers only from 10.77.i.1 and sends PROXY v2 to the backend at 10.77.i.1:7000.

The suite runs itself a second time inside the balancer's namespace (--inside), so that HAProxy,
the clients and the backend see the same addresses the figures name."""
import argparse
import asyncio
import csv
import io
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import harness as h

LB_ADDR, CLIENT_ADDR = "10.77.9.1", "10.77.9.2"
FRONT_PORT, INSTANCE_PORT, METRICS_PORT, BACKEND_PORT = 8443, 8443, 9100, 7000
INSTANCES = 3
CHECK_INTER_MS = 1000
DRAIN_TIMEOUT = 10
# A keep-alive client's connection lasts this long, well within the drain time-out.
KEEPALIVE_SECONDS = 2.0
PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def instance_addr(i):
    return f"10.77.{i}.2"


def balancer_side(i):
    return f"10.77.{i}.1"


def haproxy_config(sock):
    servers = "\n".join(f"    server vx{i} {instance_addr(i)}:{INSTANCE_PORT}" for i in range(INSTANCES))
    return f"""global
    maxconn 4000
    stats socket {sock} mode 600 level admin

defaults
    mode tcp
    timeout connect 1s
    timeout client 60s
    timeout server 60s
    timeout check 1s
    # A refused connect (an instance that has just closed its listener) is tried again elsewhere.
    retries 3
    option redispatch 1

frontend tls_in
    bind {LB_ADDR}:{FRONT_PORT}
    default_backend fleet

backend fleet
    balance random(1)
    option httpchk
    http-check send meth GET uri /ready ver HTTP/1.1 hdr Host vextrolan
    http-check expect status 200
    default-server check port {METRICS_PORT} inter {CHECK_INTER_MS}ms fall 1 rise 2 send-proxy-v2
{servers}
"""


def instance_config(i, pki, ticket_keys):
    listen = {"address": "", "port": INSTANCE_PORT, "certs": [{"cert": pki["cert"], "key": pki["key"]}],
              "proxy-protocol": True, "proxy-sources": [balancer_side(i)]}
    if ticket_keys:
        listen["ticket-keys"] = str(ticket_keys)
    return {"tunnels": [{"listen": listen,
                         "connect": {"address": balancer_side(i), "port": BACKEND_PORT, "proxy-protocol": "v2"}}],
            "metrics": {"address": "", "port": METRICS_PORT},
            "drain-timeout": DRAIN_TIMEOUT}


# ---------------------------------------------------------------- namespaces (outside)

def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


class Namespaces:
    """The balancer's namespace and one per instance, with the veth pairs between them; removed by
    close() (removing a namespace removes its end of each pair, and with it the pair)."""

    def __init__(self):
        tag = f"vf{os.getpid() % 100000}"
        self.lb = f"{tag}-lb"
        self.instances = [f"{tag}-i{i}" for i in range(INSTANCES)]
        self.made = []
        try:
            self._make(tag)
        except BaseException:
            self.close()
            raise

    def _make(self, tag):
        for ns in [self.lb, *self.instances]:
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        for addr in (LB_ADDR, CLIENT_ADDR):
            sh("ip", "-n", self.lb, "addr", "add", f"{addr}/32", "dev", "lo")
        for i, ns in enumerate(self.instances):
            a, b = f"{tag}a{i}", f"{tag}b{i}"
            sh("ip", "link", "add", a, "netns", self.lb, "type", "veth", "peer", "name", b, "netns", ns)
            sh("ip", "-n", self.lb, "addr", "add", f"{balancer_side(i)}/24", "dev", a)
            sh("ip", "-n", self.lb, "link", "set", a, "up")
            sh("ip", "-n", ns, "addr", "add", f"{instance_addr(i)}/24", "dev", b)
            sh("ip", "-n", ns, "link", "set", b, "up")

    def close(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []


def outside(args):
    if os.geteuid() != 0:
        print("fleet: skipped: the suite needs root to make network namespaces")
        return 0
    for tool in ("ip", "/usr/sbin/haproxy"):
        if not shutil.which(tool):
            print(f"fleet: skipped: {tool} is not installed (scripts/bootstrap bench installs HAProxy)")
            return 0
    ns = Namespaces()
    try:
        cmd = ["ip", "netns", "exec", ns.lb, sys.executable, __file__, "--inside", ",".join(ns.instances),
               *sys.argv[1:]]
        return subprocess.run(cmd).returncode
    finally:
        ns.close()


# ---------------------------------------------------------------- the backend

class Backend:
    """Reads each connection's PROXY v2 header, records (client address, client port) -> the TCP peer
    (the instance), then echoes; on its own thread and event loop."""

    def __init__(self):
        self.seen = {}  # (address, port) named by the header -> instance address
        self.bad_headers = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def start():
            self.server = await asyncio.start_server(self._serve, "0.0.0.0", BACKEND_PORT, backlog=4096)
            self.ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        peer = writer.get_extra_info("peername")[0]
        try:
            head = await reader.readexactly(16)
            if head[:12] != PROXY_V2_SIGNATURE:
                self.bad_headers += 1
                return
            rest = await reader.readexactly(struct.unpack("!H", head[14:16])[0])
            if head[13] >> 4 == 1:  # AF_INET
                src, _, sport, _ = struct.unpack("!4s4sHH", rest[:12])
                self.seen[(socket.inet_ntoa(src), sport)] = peer
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def instance_of(self, local):
        return self.seen.get(local)


# ---------------------------------------------------------------- HAProxy and the instances

class Balancer:
    def __init__(self, work):
        self.sock = work / "haproxy.sock"
        self.sock.unlink(missing_ok=True)
        cfg = work / "haproxy.cfg"
        cfg.write_text(haproxy_config(self.sock))
        self.config_text = cfg.read_text()
        self.proc = subprocess.Popen(["/usr/sbin/haproxy", "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL,
                                     stderr=open(work / "haproxy.log", "wb"))
        deadline = time.monotonic() + 10
        while not self.sock.exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise h.Failed("HAProxy did not start: " + (work / "haproxy.log").read_text())
            time.sleep(0.05)

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(self.sock))
            s.sendall(line.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def servers(self):
        """{server: row of `show stat`} for the fleet's servers."""
        text = self.command("show stat").lstrip("# ")
        return {r["svname"]: r for r in csv.DictReader(io.StringIO(text))
                if r["pxname"] == "fleet" and r["svname"].startswith("vx")}

    def wait_state(self, i, up, timeout=30):
        """Polls until server vx<i> is UP (or DOWN); returns the row then and when it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            row = self.servers()[f"vx{i}"]
            # While a state changes HAProxy shows it as "UP 1/2" or "DOWN 1/2"; a server counts as UP
            # before its first check, so UP is taken only with a passed check.
            if (row["status"] == "UP" and row["check_status"] == "L7OK") if up else row["status"].startswith("DOWN"):
                return row, time.monotonic()
            time.sleep(0.02)
        raise h.Failed(f"vx{i} never became {'UP' if up else 'DOWN'}: {self.servers()[f'vx{i}']}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Instance:
    def __init__(self, i, ns, binary, work, pki):
        self.i, self.ns, self.binary, self.work, self.pki = i, ns, binary, work, pki
        self.proc = None

    def start(self, ticket_keys):
        cfg = self.work / f"instance{self.i}.json"
        cfg.write_text(json.dumps(instance_config(self.i, self.pki, ticket_keys), indent=1))
        self.err = open(self.work / f"instance{self.i}.log", "ab")
        # ip netns exec runs the program in place of itself: the pid is the daemon's.
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, str(self.binary), "--foreground", "--mono",
                                      "--config", str(cfg)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err)

    def log(self):
        return (self.work / f"instance{self.i}.log").read_bytes()

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Fleet:
    def __init__(self, args, work, namespaces):
        self.args, self.work = args, work
        self.pki = h.make_pki(work)
        self.ctx = ssl.create_default_context(cafile=self.pki["cert"])
        self.backend = Backend()
        self.balancer = Balancer(work)
        self.instances = [Instance(i, ns, args.binary, work, self.pki) for i, ns in enumerate(namespaces)]
        # Connections of the resumption runs: found at the backend under their local address, made.
        self.matched = [0, 0]

    def start_all(self, ticket_keys):
        for inst in self.instances:
            inst.start(ticket_keys)
        for inst in self.instances:
            self.balancer.wait_state(inst.i, up=True)

    def stop_all(self):
        for inst in self.instances:
            if inst.proc and inst.proc.poll() is None:
                inst.signal(signal.SIGQUIT)
                inst.wait()
        # Or the next start would find them UP from before.
        for inst in self.instances:
            self.balancer.wait_state(inst.i, up=False)

    def close(self):
        for inst in self.instances:
            inst.stop()
        self.balancer.stop()


# ---------------------------------------------------------------- clients

def tls_client(ctx, session=None, timeout=10):
    raw = socket.socket()
    raw.settimeout(timeout)
    raw.bind((CLIENT_ADDR, 0))
    raw.connect((LB_ADDR, FRONT_PORT))
    return ctx.wrap_socket(raw, server_hostname="localhost", session=session)


def resumption(fleet, reconnects, version):
    """Reconnects one after another, each offering the session of the connection before; the share
    that resumed, overall and where the instance differs from the one before."""
    ctx = ssl.create_default_context(cafile=fleet.pki["cert"])
    ctx.minimum_version = ctx.maximum_version = version
    session, before = None, None
    resumed = cross = cross_resumed = 0
    for _ in range(reconnects + 1):
        with tls_client(ctx, session) as s:
            s.sendall(b"x" * 64)
            got = b""
            while len(got) < 64:
                got += s.recv(64 - len(got))
            local = s.getsockname()
            reused = s.session_reused
            session = s.session
        deadline = time.monotonic() + 5
        while (at := fleet.backend.instance_of(local)) is None and time.monotonic() < deadline:
            time.sleep(0.001)
        # The backend saw this very connection's address and port in its PROXY header.
        fleet.matched[0] += at is not None
        fleet.matched[1] += 1
        if before is not None:
            resumed += reused
            if at != before:
                cross += 1
                cross_resumed += reused
        before = at
    return resumed, cross, cross_resumed


class ClientFailed(Exception):
    """A connection that failed before its first round trip: (local address, what went wrong)."""


class Load:
    """Bounded load through the balancer: `new` clients each opening a connection, one round trip,
    closing, 20 ms apart; `kept` clients each holding a connection for KEEPALIVE_SECONDS with a round
    trip every 50 ms, then opening the next. Every failure is kept with the client's local address."""

    def __init__(self, ctx, new=6, kept=12):
        self.ctx, self.new, self.kept = ctx, new, kept
        self.ok = {"new": 0, "kept": 0}
        self.failed = []  # (kind, local address or None, error text, time)
        self.kept_open = {}  # local address -> kept connection open now
        self.running = True

    async def _connect(self):
        """(local address, reader, writer); a failure is raised with the local address as its first
        argument, so that it can be matched with what the backend saw."""
        raw = socket.socket()
        raw.setblocking(False)
        raw.bind((CLIENT_ADDR, 0))
        local = raw.getsockname()
        stage = "connect"
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(raw, (LB_ADDR, FRONT_PORT)), 10)
            stage = "handshake"
            r, w = await asyncio.wait_for(asyncio.open_connection(sock=raw, ssl=self.ctx, server_hostname="localhost"),
                                          10)
        except Exception as e:  # noqa: BLE001 - every kind of failure counts
            raw.close()
            raise ClientFailed(local, f"{stage}: {e!r}") from e
        return local, r, w

    @staticmethod
    async def _round_trip(r, w):
        w.write(b"r" * 64)
        await w.drain()
        got = await asyncio.wait_for(r.readexactly(64), 10)
        if got != b"r" * 64:
            raise ConnectionError("wrong echo")

    async def _new_client(self):
        while self.running:
            try:
                local, r, w = await self._connect()
                try:
                    await self._round_trip(r, w)
                    self.ok["new"] += 1
                except Exception as e:  # noqa: BLE001
                    self.failed.append(("new", local, f"round trip: {e!r}", time.monotonic()))
                w.close()
            except ClientFailed as e:
                self.failed.append(("new", *e.args, time.monotonic()))
            await asyncio.sleep(0.02)

    async def _kept_client(self):
        while self.running:
            try:
                local, r, w = await self._connect()
            except ClientFailed as e:
                self.failed.append(("kept", *e.args, time.monotonic()))
                continue
            self.kept_open[local] = True
            try:
                until = time.monotonic() + KEEPALIVE_SECONDS
                while time.monotonic() < until:
                    await self._round_trip(r, w)
                    await asyncio.sleep(0.05)
                self.ok["kept"] += 1
            except Exception as e:  # noqa: BLE001
                self.failed.append(("kept", local, repr(e), time.monotonic()))
            finally:
                del self.kept_open[local]
                w.close()

    async def run(self, during):
        tasks = [asyncio.create_task(self._new_client()) for _ in range(self.new)]
        tasks += [asyncio.create_task(self._kept_client()) for _ in range(self.kept)]
        await asyncio.sleep(1)
        try:
            await asyncio.get_running_loop().run_in_executor(None, during)
        finally:
            self.running = False
            await asyncio.gather(*tasks)


def rolling_restart(fleet, keys, load_ctx):
    steps = []

    def during():
        for inst in fleet.instances:
            t0 = time.monotonic()
            inst.signal(signal.SIGTERM)
            row, down_at = fleet.balancer.wait_state(inst.i, up=False)
            status = inst.wait(DRAIN_TIMEOUT + 10)
            ended = time.monotonic()
            inst.start(keys)
            _, up_at = fleet.balancer.wait_state(inst.i, up=True)
            steps.append({"i": inst.i, "down": down_at - t0, "check": f"{row['check_status']} {row['check_code']}",
                          "ended": ended - t0, "status": status, "up": up_at - ended})
            time.sleep(1)

    load = Load(load_ctx)
    asyncio.run(load.run(during))
    return steps, load


def kill_one(fleet, keys, load_ctx, victim=1):
    facts = {}
    load = Load(load_ctx)

    def during():
        time.sleep(KEEPALIVE_SECONDS)  # every kept client is on its second connection at least
        victim_addr = instance_addr(victim)
        open_there = [l for l in list(load.kept_open) if fleet.backend.instance_of(l) == victim_addr]
        before = fleet.balancer.servers()[f"vx{victim}"]
        t0 = time.monotonic()
        fleet.instances[victim].signal(signal.SIGKILL)
        row, down_at = fleet.balancer.wait_state(victim, up=False)
        facts.update(open_there=open_there, down=down_at - t0, t0=t0,
                     check=f"{row['check_status']} {row['check_code']}",
                     redispatched=int(row["wredis"] or 0) - int(before["wredis"] or 0),
                     retried=int(row["wretr"] or 0) - int(before["wretr"] or 0),
                     sessions_at_down=int(row["stot"]))
        fleet.instances[victim].wait(10)
        time.sleep(2)
        facts["sessions_later"] = int(fleet.balancer.servers()[f"vx{victim}"]["stot"])
        fleet.instances[victim].start(keys)
        fleet.balancer.wait_state(victim, up=True)

    asyncio.run(load.run(during))
    return facts, load


def takes_ticket_keys(binary, work, pki, keys):
    """Whether the binary knows the listen key: the configuration display shows only known keys."""
    cfg = work / "probe.json"
    cfg.write_text(json.dumps(instance_config(0, pki, keys)))
    shown = subprocess.run([str(binary), "--showcfg", "--mono", "--config", str(cfg)], capture_output=True, text=True)
    return "ticket-keys" in shown.stdout


def inside(args):
    namespaces = args.inside.split(",")
    work = pathlib.Path(h.ROOT / "build" / f"fleet-{os.getpid()}")
    work.mkdir(parents=True, exist_ok=True)
    fleet = Fleet(args, work, namespaces)
    out = [f"# A fleet behind HAProxy, {h.now()}", "",
           f"Machine: {h.machine()}; binary {args.binary}.", "",
           f"Three instances, each in a network namespace of its own, behind HAProxy "
           f"({subprocess.run(['/usr/sbin/haproxy', '-v'], capture_output=True, text=True).stdout.split()[2]}) "
           f"in TCP mode with `send-proxy-v2` and `balance random(1)` (a reconnection lands on any instance "
           f"alike, as one client among many does with `roundrobin`), health checks on `/ready` every "
           f"{CHECK_INTER_MS} ms (fall 1, rise 2); instances with `proxy-protocol`, `proxy-sources` "
           f"[the balancer's address], `drain-timeout` {DRAIN_TIMEOUT} s, forwarding PROXY v2 to a backend that "
           f"records the client address. Command: `bench/run fleet`.", ""]
    try:
        keys = work / "ticket-keys"
        keys.write_bytes(subprocess.run(["openssl", "rand", "80"], capture_output=True, check=True).stdout)
        os.chmod(keys, 0o600)

        rows = []
        with_keys_ok = takes_ticket_keys(args.binary, work, fleet.pki, keys)
        for label, ticket_keys in (("per-instance keys (no `ticket-keys`)", None),
                                   ("shared `ticket-keys` file", keys)):
            if ticket_keys and not with_keys_ok:
                rows.append([label, "not run: the binary does not know `ticket-keys`", "", ""])
                continue
            fleet.start_all(ticket_keys)
            for name, version in (("TLS 1.3", ssl.TLSVersion.TLSv1_3), ("TLS 1.2", ssl.TLSVersion.TLSv1_2)):
                resumed, cross, cross_resumed = resumption(fleet, args.reconnects, version)
                n = args.reconnects
                rows.append([f"{label}, {name}", f"{resumed} of {n} ({100 * resumed / n:.1f} %)",
                             f"{cross_resumed} of {cross} ({100 * cross_resumed / max(cross, 1):.1f} %)",
                             f"{n - cross} of {n}"])
            fleet.stop_all()
        out += ["## Session resumption across instances", "",
                f"One client reconnects {args.reconnects} times one after another, each time offering the "
                f"session (ticket) of the connection before; which instance served a connection is read from the "
                f"backend (the TCP peer of the PROXY header that names the client's port).", "",
                h.markdown_table(["keys", "resumed", "resumed where the instance changed", "same instance as before"],
                                 rows, numeric=False), ""]
        if not with_keys_ok:
            out += ["The build under test does not show `ticket-keys` in `--showcfg`, so it does not know the key "
                    "and the figures with shared keys are missing.", ""]

        keys_for_rest = keys if with_keys_ok else None
        fleet.start_all(keys_for_rest)
        seen = dict(fleet.backend.seen)
        clients = {a for a, _ in seen}
        peers = sorted({p for p in seen.values()})
        matched, made = fleet.matched
        out += ["## The client's address at the backend", "",
                f"Of {len(seen)} connections the backend saw, the PROXY v2 headers named {sorted(clients)} as the "
                f"client (the clients' address is {CLIENT_ADDR}; HAProxy's towards the instances are 10.77.i.1), "
                f"while the TCP peers were the instances {peers}. Of the {made} connections of the resumption runs, "
                f"{matched} were found at the backend under their own local address and port. Headers that were "
                f"not PROXY v2: {fleet.backend.bad_headers}.", ""]

        load_ctx = ssl.create_default_context(cafile=fleet.pki["cert"])
        steps, load = rolling_restart(fleet, keys_for_rest, load_ctx)
        out += ["## Rolling restart under load", "",
                f"Load through the balancer: 6 clients opening a new connection (TLS handshake, one 64-byte round "
                f"trip, close) every 20 ms, and 12 clients each holding a connection for {KEEPALIVE_SECONDS:g} s "
                f"with a round trip every 50 ms, then opening the next. Each instance in turn: SIGTERM "
                f"(drain-timeout {DRAIN_TIMEOUT} s), HAProxy marks it DOWN on the 503 of `/ready`, the instance "
                f"ends once its connections have, it starts again and HAProxy marks it UP (two good checks).", "",
                h.markdown_table(["instance", "SIGTERM to DOWN", "check seen", "SIGTERM to exit", "exit status",
                                  "restart to UP"],
                                 [[f"vx{s['i']}", f"{s['down']:.2f} s", s["check"], f"{s['ended']:.2f} s",
                                   str(s["status"]), f"{s['up']:.2f} s"] for s in steps], numeric=False), "",
                f"Connections: new {load.ok['new']} ok, kept {load.ok['kept']} ok; failed: {len(load.failed)}"
                + (f" ({load.failed[:3]})" if load.failed else "") + ".", ""]

        facts, load = kill_one(fleet, keys_for_rest, load_ctx)
        victim = instance_addr(1)
        # A kept connection that reached the backend is known by the instance it went through; one that
        # failed before (in its handshake) is listed with its time and stage, as the new ones are.
        failed_kept = [f for f in load.failed if f[0] == "kept"]
        on_victim = [f for f in failed_kept if fleet.backend.instance_of(f[1]) == victim]
        on_others = [f for f in failed_kept if fleet.backend.instance_of(f[1]) not in (None, victim)]
        unplaced = [f for f in load.failed if f[0] == "new" or fleet.backend.instance_of(f[1]) is None]

        def listed(failures):
            return f"{len(failures)}" + (": " + "; ".join(
                f"{f[0]}, {1000 * (f[3] - facts['t0']):+.0f} ms from the kill, {f[2]}" for f in failures)
                if failures else "")
        out += ["## One instance killed under load", "",
                "The same load; vx1 is killed with SIGKILL.", "",
                h.markdown_table(["figure", "value"], [
                    ["kept connections open on vx1 at the kill", str(len(facts["open_there"]))],
                    ["kept connections that failed after reaching the backend: through vx1 / another",
                     f"{len(on_victim)} / {len(on_others)}"],
                    ["connections that failed before reaching the backend (new ones, and kept ones in their "
                     "handshake)", listed(unplaced)],
                    ["SIGKILL to DOWN in HAProxy", f"{facts['down']:.2f} s (check interval {CHECK_INTER_MS} ms); "
                                                   f"check seen: {facts['check']}"],
                    ["connects to vx1 refused and sent elsewhere (retries / redispatches) until then",
                     f"{facts['retried']} / {facts['redispatched']}"],
                    ["sessions HAProxy began on vx1 in the two seconds after DOWN",
                     str(facts["sessions_later"] - facts["sessions_at_down"])],
                    ["connections ok: new / kept", f"{load.ok['new']} / {load.ok['kept']}"],
                ], numeric=False), ""]
        fleet.stop_all()
        out += ["## The balancer's configuration", "", "```", fleet.balancer.config_text.rstrip(), "```", ""]
    finally:
        fleet.close()
    text = "\n".join(out)
    h.write_results(text, h.result_path(args.output, "-fleet"))
    shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=str(h.ROOT / "build" / "vextrolan"))
    p.add_argument("--output", help="markdown file for the figures (default bench/results/<date>-fleet.md)")
    p.add_argument("--reconnects", type=int, default=300)
    p.add_argument("--inside", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.binary = pathlib.Path(args.binary).resolve()
    sys.exit(inside(args) if args.inside else outside(args))


if __name__ == "__main__":
    main()

"""Plain TCP relays side by side on loopback: vextrolan, socat, HAProxy, nginx stream and no relay.

Measures iperf3 throughput with 1 and 8 streams, the relay's CPU seconds per GB moved (from /proc),
the memory per idle connection (summed PSS of the relay's processes) and, for vextrolan, whether it
holds 10,000 concurrent active connections. Prints a table and writes bench/results/<date>.md."""
import argparse
import datetime
import json
import os
import pathlib
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CLK_TCK = os.sysconf("SC_CLK_TCK")
NPROC = os.cpu_count() or 1
# The descriptor limit this run has (bench/run raises the soft limit to the hard one); every relay
# is configured to stay within it.
import resource
FD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
MAXCONN = max(1000, (FD_LIMIT - 500) // 2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def wait_file(path, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read()
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {path}")


def descendants(pid):
    """The process and all its descendants, from /proc."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = open(f"/proc/{d}/stat").read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pid):
    """User and system time of the process tree, reaped children included."""
    total = 0
    for p in descendants(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime stime cutime cstime are fields 14-17 of stat; after the ")" they start at index 11.
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def pss_kib(pid):
    total = 0
    for p in descendants(pid):
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


class Relay:
    def __init__(self, name, listen, backend, work):
        self.name, self.listen, self.backend, self.work = name, listen, backend, work
        self.proc = None

    def command(self):
        raise NotImplementedError

    def start(self):
        cmd = self.command()
        if cmd is None:
            return
        self.log = open(self.work / f"{self.name}.log", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_port(self.listen)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def stop(self):
        if not self.proc:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # Forked children (socat) may outlive the parent for a moment.
        time.sleep(0.3)
        self.log.close()


class NoRelay(Relay):
    def __init__(self, listen, backend, work):
        super().__init__("none", backend, backend, work)

    def command(self):
        return None


class Vextrolan(Relay):
    def __init__(self, binary, *a):
        super().__init__("vextrolan", *a)
        self.binary = binary

    def command(self):
        cfg = self.work / "vextrolan.json"
        cfg.write_text(json.dumps({"tunnels": [{"listen": {"address": "127.0.0.1", "port": self.listen},
                                                "connect": {"address": "127.0.0.1", "port": self.backend}}]}))
        return [str(self.binary), "--foreground", "--mono", "--config", str(cfg)]


class Socat(Relay):
    def __init__(self, *a):
        super().__init__("socat", *a)

    def command(self):
        return ["socat", f"TCP-LISTEN:{self.listen},bind=127.0.0.1,fork,reuseaddr,backlog=4096",
                f"TCP:127.0.0.1:{self.backend},nodelay"]


class HAProxy(Relay):
    def __init__(self, *a):
        super().__init__("haproxy", *a)

    def command(self):
        cfg = self.work / "haproxy.cfg"
        cfg.write_text(f"""global
    nbthread {NPROC}
    maxconn {MAXCONN}
defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
frontend in
    bind 127.0.0.1:{self.listen}
    maxconn {MAXCONN}
    default_backend out
backend out
    server b 127.0.0.1:{self.backend}
""")
        return ["haproxy", "-db", "-f", str(cfg)]


class Nginx(Relay):
    def __init__(self, *a):
        super().__init__("nginx", *a)

    def command(self):
        cfg = self.work / "nginx.conf"
        cfg.write_text(f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes {NPROC};
worker_rlimit_nofile {FD_LIMIT};
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
events {{ worker_connections {MAXCONN}; multi_accept on; }}
stream {{
    server {{
        listen 127.0.0.1:{self.listen} backlog=4096 reuseport;
        proxy_pass 127.0.0.1:{self.backend};
        proxy_timeout 1h;
    }}
}}
""")
        return ["nginx", "-c", str(cfg), "-p", str(self.work), "-e", str(self.work / "nginx-error.log")]


def iperf(port, streams, seconds):
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds),
                          "-J"], capture_output=True, text=True, timeout=seconds + 60)
    data = json.loads(out.stdout)
    if "error" in data:
        raise RuntimeError(data["error"])
    recv = data["end"]["sum_received"]
    return recv["bits_per_second"] / 1e9, recv["bytes"]


def wait_counted(counted, count):
    """Waits (at most two minutes) until the holding backend has counted `count` connections, then one
    second more for the relay to settle."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if counted.exists() and int(open(counted).read() or 0) >= count:
            break
        time.sleep(0.1)
    time.sleep(1.0)


def start_hold_backend(hold_port, work):
    """A backend that accepts and holds connections, counting them into a file; returns the process
    and the count file once it listens."""
    ready, counted = work / "hold.ready", work / "hold.count"
    for p in (ready, counted):
        p.unlink(missing_ok=True)
    backend = subprocess.Popen([sys.executable, str(HERE / "load.py"), "hold", str(hold_port), str(ready),
                                str(counted)])
    try:
        wait_file(ready)
    except BaseException:
        backend.terminate()
        raise
    return backend, counted


def measure_idle(relay, hold_port, count, work):
    """Summed PSS increase of the relay's processes per idle connection, in KiB."""
    backend, counted = start_hold_backend(hold_port, work)
    try:
        time.sleep(0.5)
        before = pss_kib(relay.pid)
        client_ready = work / "idle.ready"
        client_ready.unlink(missing_ok=True)
        client = subprocess.Popen([sys.executable, str(HERE / "load.py"), "idle", str(relay.listen), str(count),
                                   str(client_ready)], stdin=subprocess.PIPE)
        try:
            wait_file(client_ready, 300)
            wait_counted(counted, count)
            after = pss_kib(relay.pid)
        finally:
            client.stdin.close()
            client.wait(60)
    finally:
        backend.terminate()
        backend.wait()
    return (after - before) / count


def measure_active(relay, count, rounds, work):
    ready = work / "active.ready"
    out = subprocess.run([sys.executable, str(HERE / "load.py"), "active", str(relay.listen), str(count),
                          str(rounds), str(ready)], capture_output=True, text=True, timeout=600)
    return out.stdout.strip() or out.stderr.strip()[-300:]


def write_results(text, suffix):
    """Prints the table and keeps it as bench/results/<date><suffix>.md."""
    print()
    print(text)
    out = HERE / "results" / (datetime.datetime.now().strftime("%Y-%m-%d") + suffix + ".md")
    out.parent.mkdir(exist_ok=True)
    out.write_text(text)
    print(f"written to {out}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "vextrolan"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--active", type=int, default=10000)
    ap.add_argument("--only", default="none,vextrolan,socat,haproxy,nginx")
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-bench-"))
    iperf_port, hold_port, echo_port = free_port(), free_port(), free_port()
    iperf_server = subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    echo_ready = work / "echo.ready"
    echo_server = subprocess.Popen([sys.executable, str(HERE / "load.py"), "echo", str(echo_port), str(echo_ready)])
    wait_port(iperf_port)
    wait_file(echo_ready)

    makers = {"none": lambda l, b: NoRelay(l, b, work),
              "vextrolan": lambda l, b: Vextrolan(pathlib.Path(args.binary), l, b, work),
              "socat": lambda l, b: Socat(l, b, work),
              "haproxy": lambda l, b: HAProxy(l, b, work),
              "nginx": lambda l, b: Nginx(l, b, work)}
    rows = []
    active = None
    active_note = ""
    try:
        for name in args.only.split(","):
            row = {"name": name}
            relay = makers[name](free_port(), iperf_port)
            relay.start()
            try:
                for streams in (1, 8):
                    cpu0 = cpu_seconds(relay.pid) if relay.pid else 0
                    gbit, moved = iperf(relay.listen, streams, args.seconds)
                    cpu = (cpu_seconds(relay.pid) - cpu0) if relay.pid else None
                    row[f"gbit{streams}"] = gbit
                    row[f"cpu{streams}"] = cpu / (moved / 1e9) if cpu is not None else None
                    print(f"{name}: {streams} stream(s) {gbit:.2f} Gbit/s" +
                          (f", {row[f'cpu{streams}']:.3f} CPU s/GB" if cpu is not None else ""), flush=True)
            finally:
                relay.stop()
            if name != "none":
                relay = makers[name](free_port(), hold_port)
                relay.start()
                try:
                    row["idle_kib"] = measure_idle(relay, hold_port, args.idle, work)
                    print(f"{name}: {row['idle_kib']:.2f} KiB per idle connection", flush=True)
                finally:
                    relay.stop()
            if name == "vextrolan" and args.active:
                # Two sockets per relay in one process: the descriptor limit caps what can be held.
                if 2 * args.active + 200 > FD_LIMIT:
                    capped = (FD_LIMIT - 200) // 2
                    print(f"descriptor limit {FD_LIMIT}: {args.active} relays need {2 * args.active} sockets; "
                          f"using {capped}", flush=True)
                    active_note = (f"{args.active} requested; the descriptor limit here is {FD_LIMIT} (hard, not "
                                   f"raisable), so {capped} relays ({2 * capped} sockets) were held instead")
                    args.active = capped
                else:
                    active_note = ""
                relay = makers[name](free_port(), echo_port)
                relay.start()
                try:
                    active = measure_active(relay, args.active, 3, work)
                    errors = open(relay.log.name).read().count("WARNING")
                    active += f", {errors} warnings from the relay"
                    print(f"vextrolan: {args.active} concurrent active connections: {active}", flush=True)
                finally:
                    relay.stop()
            rows.append(row)
    finally:
        iperf_server.terminate()
        echo_server.terminate()
        iperf_server.wait()
        echo_server.wait()

    def f(v, fmt):
        return "-" if v is None else format(v, fmt)

    header = "| relay | 1 stream Gbit/s | 8 streams Gbit/s | CPU s/GB (1 stream) | CPU s/GB (8 streams) | KiB per idle connection |"
    lines = [header, "|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['name']} | {f(r.get('gbit1'), '.2f')} | {f(r.get('gbit8'), '.2f')} | "
                     f"{f(r.get('cpu1'), '.3f')} | {f(r.get('cpu8'), '.3f')} | {f(r.get('idle_kib'), '.2f')} |")
    table = "\n".join(lines)
    cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    text = (f"# Plain relay benchmark, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}\n\n"
            f"Machine: {NPROC} cores ({cpu_model}), Linux {platform.release()}; loopback only; "
            f"iperf3 {args.seconds} s per run; {args.idle} idle connections for the memory figure "
            f"(summed PSS increase of the relay's processes / connections). HAProxy nbthread and nginx "
            f"worker_processes = {NPROC}; socat forks one process per connection; vextrolan runs one "
            f"thread per core. Debian's iperf3 drives all its streams from one thread, so the no-relay row and "
            f"the 8-stream column are bounded by iperf3 itself.\n\n{table}\n")
    if active is not None:
        text += f"\nvextrolan, {args.active} concurrent connections each exchanging 3 echo rounds of ~1 KB: {active}\n"
        if active_note:
            text += f"({active_note})\n"
    write_results(text, "")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

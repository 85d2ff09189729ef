"""Plain TCP relays side by side on loopback: vextrolan, socat, HAProxy, nginx stream and no relay.

Measures iperf3 throughput with 1 and 8 streams, the relay's CPU seconds per GB moved (from /proc),
the memory per idle connection (summed PSS of the relay's processes) and, for vextrolan, whether it
holds 10,000 concurrent active connections. Prints a table and writes bench/results/<date>.md.

With --pin (or BENCH_PIN=1) the relay under test runs on the first half of this process's CPUs and
iperf3, the backends and the harness on the second half; peers then run one thread or worker per
relay CPU, and the table goes to bench/results/<date>-pinned.md.

With --baseline PATH a second vextrolan binary runs as the relay "vextrolan-base" right after
"vextrolan" in every round and in every measurement, and the table ends with the ratios
vextrolan ÷ vextrolan-base:
  bench/run plain --baseline /tmp/vextrolan-prev --rounds 3 --only vextrolan"""
import argparse
import contextlib
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

import harness as h
from harness import Route


class NoRelay(h.Relay):
    def __init__(self, listen, backend, work):
        super().__init__("none", [Route(backend, backend)], work)

    def command(self):
        return None


class Socat(h.Relay):
    def __init__(self, listen, backend, work):
        super().__init__("socat", [Route(listen, backend)], work)

    def command(self):
        return ["socat", f"TCP-LISTEN:{self.listen},bind=127.0.0.1,fork,reuseaddr,backlog=4096",
                f"TCP:127.0.0.1:{self.backend},nodelay"]


class HAProxy(h.Relay):
    def __init__(self, listen, backend, work):
        super().__init__("haproxy", [Route(listen, backend)], work)

    def command(self):
        cfg = self.work / "haproxy.cfg"
        cfg.write_text(f"""global
    nbthread {h.NPROC}
    maxconn {h.MAXCONN}
defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
frontend in
    bind 127.0.0.1:{self.listen}
    maxconn {h.MAXCONN}
    default_backend out
backend out
    server b 127.0.0.1:{self.backend}
""")
        return ["haproxy", "-db", "-f", str(cfg)]


class Nginx(h.Relay):
    def __init__(self, listen, backend, work):
        super().__init__("nginx", [Route(listen, backend)], work)

    def command(self):
        cfg = self.work / "nginx.conf"
        cfg.write_text(f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes {h.NPROC};
worker_rlimit_nofile {h.FD_LIMIT};
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
events {{ worker_connections {h.MAXCONN}; multi_accept on; }}
stream {{
    server {{
        listen 127.0.0.1:{self.listen} backlog=4096 reuseport;
        proxy_pass 127.0.0.1:{self.backend};
        proxy_timeout 1h;
    }}
}}
""")
        return ["nginx", "-c", str(cfg), "-p", str(self.work), "-e", str(self.work / "nginx-error.log")]


PEERS = {"none": NoRelay, "socat": Socat, "haproxy": HAProxy, "nginx": Nginx}


def idle_clients(port, work):
    """Holds idle connections from a load process of its own, while the context lasts."""
    @contextlib.contextmanager
    def open_idle(count):
        ready = work / "idle.ready"
        ready.unlink(missing_ok=True)
        client = h.load_process("idle", port, count, ready, stdin=subprocess.PIPE)
        try:
            h.wait_file(ready, 300)
            yield
        finally:
            client.stdin.close()
            client.wait(60)
    return open_idle


def measure_active(relay, count, rounds, work):
    ready = work / "active.ready"
    out = subprocess.run([sys.executable, str(h.LOAD), "active", str(relay.listen), str(count),
                          str(rounds), str(ready)], capture_output=True, text=True, timeout=600)
    return out.stdout.strip() or out.stderr.strip()[-300:]


def throughput(relay, seconds, record, prefix):
    """iperf3 with 1 and 8 streams through the relay, and the relay's CPU per GB moved."""
    for streams in (1, 8):
        mark = h.cpu_mark(relay.pid) if relay.pid else None
        gbit, moved = h.iperf(relay.listen, streams, seconds)
        cpu = h.cpu_since(relay.pid, mark) / (moved / 1e9) if relay.pid else None
        record(f"gbit{streams}", gbit)
        if cpu is not None:
            record(f"cpu{streams}", cpu)
        print(f"{prefix}{relay.name}: {streams} stream(s) {gbit:.2f} Gbit/s" +
              (f", {cpu:.3f} CPU s/GB" if cpu is not None else ""), flush=True)


def main():
    ap = argparse.ArgumentParser(prog="bench/run plain", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(h.ROOT / "build" / "vextrolan"))
    ap.add_argument("--baseline", metavar="PATH", help=h.BASELINE_HELP)
    ap.add_argument("--metrics", action="store_true", help=h.METRICS_HELP)
    ap.add_argument("--connection-log", action="store_true", help=h.CONNLOG_HELP)
    ap.add_argument("--seconds", type=int, default=5, help="iperf3 seconds per run (default 5)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="throughput rounds that visit every relay in turn; figures are medians (default 1)")
    ap.add_argument("--idle", type=int, default=5000, help="idle connections for the memory figure")
    ap.add_argument("--active", type=int, default=10000,
                    help="concurrent active connections for vextrolan (0: skip)")
    ap.add_argument("--only", default="none,vextrolan,socat,haproxy,nginx")
    ap.add_argument("--pin", action="store_true", default=h.pin_default(), help=h.PIN_HELP)
    ap.add_argument("--output", help="markdown file (default bench/results/<date>[-pinned].md)")
    args = ap.parse_args()
    binaries = h.vextrolan_binaries(args)
    names = h.relay_names(args.only, binaries)
    pinning = h.pin(args.pin)
    out = h.result_path(args.output, h.pin_suffix())

    work = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-bench-"))
    iperf_port, hold_port, echo_port = h.free_port(), h.free_port(), h.free_port()
    iperf_server = h.iperf_server(iperf_port)
    echo_ready = work / "echo.ready"
    echo_server = h.load_process("echo", echo_port, echo_ready)
    h.wait_file(echo_ready)

    def make(name, backend):
        if name in binaries:
            return h.Vextrolan(name, binaries[name], [Route(h.free_port(), backend)], work)
        return PEERS[name](h.free_port(), backend, work)

    # Two sockets per relay in one process: the descriptor limit caps what can be held.
    active_note = ""
    if args.active and 2 * args.active + 200 > h.FD_LIMIT:
        capped = (h.FD_LIMIT - 200) // 2
        print(f"descriptor limit {h.FD_LIMIT}: {args.active} relays need {2 * args.active} sockets; "
              f"using {capped}", flush=True)
        active_note = (f"{args.active} requested; the descriptor limit here is {h.FD_LIMIT} (hard, not "
                       f"raisable), so {capped} relays ({2 * capped} sockets) were held instead")
        args.active = capped

    samples = {name: {} for name in names}  # name -> metric -> values, one per round
    rows = {}
    active = {}
    try:
        # Rounds visit every relay in turn, so a change in the machine's load reaches them all alike.
        for rnd in range(1, args.rounds + 1):
            prefix = f"round {rnd} " if args.rounds > 1 else ""
            for name in names:
                with make(name, iperf_port) as relay:
                    throughput(relay, args.seconds, lambda k, v: samples[name].setdefault(k, []).append(v),
                               prefix)
        for name in names:
            rows[name] = {k: statistics.median(v) for k, v in samples[name].items()}
            if name == "none":
                continue
            with make(name, hold_port) as relay:
                rows[name]["idle_kib"] = h.idle_memory(relay, hold_port, args.idle, work,
                                                       idle_clients(relay.listen, work))
                print(f"{name}: {rows[name]['idle_kib']:.2f} KiB per idle connection", flush=True)
            if name in binaries and args.active:
                with make(name, echo_port) as relay:
                    result = measure_active(relay, args.active, 3, work)
                    warnings = open(relay.log.name).read().count("WARNING")
                    active[name] = f"{result}, {warnings} warnings from the relay"
                print(f"{name}: {args.active} concurrent active connections: {active[name]}", flush=True)
    finally:
        iperf_server.terminate()
        echo_server.terminate()
        iperf_server.wait()
        echo_server.wait()

    cols = [("gbit1", "1 stream Gbit/s", ".2f"), ("gbit8", "8 streams Gbit/s", ".2f"),
            ("cpu1", "CPU s/GB (1 stream)", ".3f"), ("cpu8", "CPU s/GB (8 streams)", ".3f"),
            ("idle_kib", "KiB per idle connection", ".2f")]
    table_rows = [[name] + [h.fmt(r.get(k), form) for k, _, form in cols] for name, r in rows.items()]
    if "vextrolan" in rows and "vextrolan-base" in rows:
        cur, base = rows["vextrolan"], rows["vextrolan-base"]
        table_rows.append(["vextrolan ÷ vextrolan-base"] +
                          [h.ratio_cell(h.ratio(cur.get(k), base.get(k))) for k, _, _ in cols])
    table_rows += h.metrics_rows(rows, [k for k, _, _ in cols])
    table = h.markdown_table(["relay"] + [c[1] for c in cols], table_rows)
    rounds = f" Throughput figures are medians of {args.rounds} rounds that visit the relays in turn." \
        if args.rounds > 1 else ""
    text = (f"# Plain relay benchmark, {h.now()}\n\n"
            f"Machine: {h.machine()}; loopback only; "
            f"iperf3 {args.seconds} s per run; {args.idle} idle connections for the memory figure "
            f"(summed PSS increase of the relay's processes / connections). HAProxy nbthread and nginx "
            f"worker_processes = {h.NPROC}; socat forks one process per connection; vextrolan runs one "
            f"thread per CPU it may run on. Debian's iperf3 drives all its streams from one thread, so the no-relay "
            f"row and the 8-stream column are bounded by iperf3 itself.{rounds} {pinning}\n\n")
    if len(binaries) > 1:
        text += "".join(f"{name}: `{path}`\n" for name, path in binaries.items()) + "\n"
    text += f"{table}\n" + h.scrape_note()
    for name, result in active.items():
        text += f"\n{name}, {args.active} concurrent connections each exchanging 3 echo rounds of ~1 KB: {result}\n"
    if active and active_note:
        text += f"({active_note})\n"
    h.write_results(text, out)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

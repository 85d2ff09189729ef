"""TLS relays side by side on loopback: vextrolan, stunnel, HAProxy, nginx (stream module) and, for TLS
termination, hitch and socat (one process per connection).

Scenarios:
- pair: iperf3 through two halves in one relay process, plain -> TLS -> plain (TLS origination into
  TLS termination): Gbit/s on one stream and the relay's CPU seconds per GB;
- keep-alive: wrk through a TLS listener in front of nginx serving a 1 KiB file: requests/s, p99
  latency and the relay's CPU per request;
- handshakes: the same with "Connection: close", so that every request is a new TLS connection (wrk
  resumes it with a ticket of an earlier one: a TLS 1.3 PSK handshake with an X25519 exchange):
  connections/s and the relay's CPU per handshake;
- idle: memory per idle TLS connection (summed PSS increase of the relay's processes / connections).
Every figure of vextrolan is also given as a ratio to the best peer of the same run. Prints a table and
writes bench/results/<date>-tls.md.

With --pin (or BENCH_PIN=1) the relay under test runs on the first half of this process's CPUs and
the load generators, the backends and the harness on the second half; peers then run one thread or
worker per relay CPU, and the table goes to bench/results/<date>-tls-pinned.md.

With --baseline PATH a second vextrolan binary runs as the relay "vextrolan-base" right after
"vextrolan" in every round; it is left out of the best peer, and the table ends with the ratios
vextrolan ÷ vextrolan-base:
  bench/run tls --baseline /tmp/vextrolan-prev --rounds 5 --only vextrolan"""
import argparse
import contextlib
import os
import pathlib
import shutil
import socket
import ssl
import statistics
import subprocess
import tempfile

import harness as h
from harness import Route


class Stunnel(h.Relay):
    def __init__(self, *a):
        super().__init__("stunnel", *a)

    def command(self):
        lines = ["foreground = yes", "pid =", f"output = {self.work}/stunnel.log", "debug = 3",
                 "socket = l:TCP_NODELAY=1", "socket = r:TCP_NODELAY=1"]
        for i, r in enumerate(self.routes):
            lines += [f"[r{i}]", f"accept = 127.0.0.1:{r.listen}", f"connect = 127.0.0.1:{r.connect}"]
            if r.connect_tls:
                lines += ["client = yes", "verifyChain = no"]
            else:
                lines += [f"cert = {self.pki['cert']}", f"key = {self.pki['key']}"]
        cfg = self.work / "stunnel.conf"
        cfg.write_text("\n".join(lines) + "\n")
        return ["stunnel4", str(cfg)]


class HAProxy(h.Relay):
    def __init__(self, *a):
        super().__init__("haproxy", *a)

    def command(self):
        text = f"""global
    nbthread {h.NPROC}
    maxconn {h.MAXCONN}
    tune.ssl.default-dh-param 2048
defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
"""
        for i, r in enumerate(self.routes):
            bind_ssl = f" ssl crt {self.pki['combined']}" if r.listen_tls else ""
            server_ssl = " ssl verify none" if r.connect_tls else ""
            text += f"""frontend f{i}
    bind 127.0.0.1:{r.listen}{bind_ssl}
    maxconn {h.MAXCONN}
    default_backend b{i}
backend b{i}
    server s 127.0.0.1:{r.connect}{server_ssl}
"""
        cfg = self.work / "haproxy-tls.cfg"
        cfg.write_text(text)
        return ["haproxy", "-db", "-f", str(cfg)]


class Nginx(h.Relay):
    def __init__(self, *a):
        super().__init__("nginx", *a)

    def command(self):
        servers = ""
        for r in self.routes:
            ssl_listen = " ssl" if r.listen_tls else ""
            servers += f"""    server {{
        listen 127.0.0.1:{r.listen}{ssl_listen} backlog=4096;
        ssl_certificate {self.pki['cert']};
        ssl_certificate_key {self.pki['key']};
        ssl_protocols TLSv1.2 TLSv1.3;
        proxy_ssl_protocols TLSv1.2 TLSv1.3;
        proxy_pass 127.0.0.1:{r.connect};
        proxy_ssl {'on' if r.connect_tls else 'off'};
        proxy_timeout 1h;
    }}
"""
        cfg = self.work / "nginx-relay.conf"
        cfg.write_text(f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes {h.NPROC};
worker_rlimit_nofile {h.FD_LIMIT};
pid {self.work}/nginx-relay.pid;
error_log {self.work}/nginx-relay-error.log warn;
events {{ worker_connections {h.MAXCONN}; multi_accept on; }}
stream {{
{servers}}}
""")
        return ["nginx", "-c", str(cfg), "-p", str(self.work), "-e", str(self.work / "nginx-relay-error.log")]


def termination(routes):
    """The route of a relay that only terminates TLS (one TLS listener to a plain backend), or None."""
    r = routes[0]
    return r if len(routes) == 1 and r.listen_tls and not r.connect_tls else None


class Hitch(h.Relay):
    def __init__(self, *a):
        super().__init__("hitch", *a)

    def command(self):
        r = termination(self.routes)
        if r is None:
            return None
        return ["hitch", f"--frontend=[127.0.0.1]:{r.listen}", f"--backend=[127.0.0.1]:{r.connect}",
                f"--workers={h.NPROC}", "--daemon=off", "--user=nobody", "--group=nogroup", self.pki["combined"]]


class Socat(h.Relay):
    """socat forks a process per connection before the handshake, so the handshake is the child's."""

    def __init__(self, *a):
        super().__init__("socat", *a)

    def command(self):
        r = termination(self.routes)
        if r is None:
            return None
        return ["socat", f"OPENSSL-LISTEN:{r.listen},bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay,"
                f"cert={self.pki['combined']},verify=0", f"TCP:127.0.0.1:{r.connect},nodelay"]


PEERS = {"stunnel": Stunnel, "haproxy": HAProxy, "nginx": Nginx, "hitch": Hitch, "socat": Socat}


def start_web(work, port):
    """nginx serving a 1 KiB file over plain HTTP: the backend of the request scenarios."""
    (work / "www").mkdir(exist_ok=True)
    (work / "www" / "small.txt").write_text("x" * 1024)
    cfg = work / "nginx-web.conf"
    cfg.write_text(f"""daemon off;
worker_processes 4;
worker_rlimit_nofile {h.FD_LIMIT};
pid {work}/nginx-web.pid;
error_log {work}/nginx-web-error.log warn;
events {{ worker_connections {h.MAXCONN}; multi_accept on; }}
http {{
    access_log off;
    keepalive_requests 10000000;
    keepalive_timeout 300s;
    server {{ listen 127.0.0.1:{port} backlog=4096 reuseport; root {work}/www; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(cfg), "-p", str(work), "-e", str(work / "nginx-web-error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    h.wait_port(port)
    return proc


def tls_idle_clients(port):
    """Holds idle TLS connections (handshake done) from this process, while the context lasts."""
    @contextlib.contextmanager
    def open_idle(count):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conns = []
        try:
            for _ in range(count):
                raw = socket.create_connection(("127.0.0.1", port), timeout=30)
                conns.append(ctx.wrap_socket(raw, server_hostname="localhost"))
            yield
        finally:
            for c in conns:
                c.close()
    return open_idle


def pair(relay, seconds, iperf_port, record, rnd):
    """plain -> TLS -> plain through the relay's two halves: Gbit/s and CPU s/GB."""
    mark = h.cpu_mark(relay.pid)
    gbit, moved = h.iperf(relay.listen, 1, seconds)
    cpu = h.cpu_since(relay.pid, mark) / (moved / 1e9)
    record("pair_gbit", gbit)
    record("pair_cpu", cpu)
    print(f"round {rnd} {relay.name}: TLS pair {gbit:.2f} Gbit/s, {cpu:.3f} CPU s/GB", flush=True)


def requests(relay, args, record, rnd):
    """Keep-alive requests, then a handshake per request: rate, p99 and relay CPU per request."""
    for close in (False, True):
        conns = args.conns if not close else max(8, args.conns // 2)
        mark = h.cpu_mark(relay.pid)
        rate, total, p99, errors = h.wrk(relay.listen, args.seconds, close, args.threads, conns)
        cpu_us = h.cpu_since(relay.pid, mark) / max(total, 1) * 1e6
        key = "hs" if close else "ka"
        record(f"{key}_rate", rate)
        record(f"{key}_cpu", cpu_us)
        if p99 is not None:
            record(f"{key}_p99", p99)
        print(f"round {rnd} {relay.name}: {'handshakes' if close else 'keep-alive'} {rate:.0f}/s, p99 "
              f"{p99 if p99 is not None else float('nan'):.0f} us, {cpu_us:.1f} us relay CPU each"
              + (f" (errors: {errors})" if errors.strip() else ""), flush=True)


COLS = [("pair_gbit", "TLS pair Gbit/s", ".2f", True), ("pair_cpu", "pair CPU s/GB", ".3f", False),
        ("ka_rate", "keep-alive req/s", ".0f", True), ("ka_p99", "keep-alive p99 µs", ".0f", False),
        ("ka_cpu", "relay CPU µs/req", ".1f", False), ("hs_rate", "handshakes/s", ".0f", True),
        ("hs_cpu", "relay CPU µs/handshake", ".0f", False), ("idle_kib", "KiB per idle TLS conn", ".2f", False)]


def table(rows):
    out = [[name] + [h.fmt(r.get(k), form) for k, _, form, _ in COLS] for name, r in rows.items()]
    ours = rows.get("vextrolan")
    if ours:
        peers = [r for n, r in rows.items() if not n.startswith("vextrolan")]
        out.append(["vextrolan ÷ best peer"] +
                   [h.ratio_cell(h.best_ratio(ours.get(k), [p.get(k) for p in peers], higher))
                    for k, _, _, higher in COLS])
        base = rows.get("vextrolan-base")
        if base:
            out.append(["vextrolan ÷ vextrolan-base"] +
                       [h.ratio_cell(h.ratio(ours.get(k), base.get(k))) for k, _, _, _ in COLS])
        out += h.metrics_rows(rows, [k for k, _, _, _ in COLS])
    return h.markdown_table(["relay"] + [c[1] for c in COLS], out)


def main():
    ap = argparse.ArgumentParser(prog="bench/run tls", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(h.ROOT / "build" / "vextrolan"))
    ap.add_argument("--baseline", metavar="PATH", help=h.BASELINE_HELP)
    ap.add_argument("--metrics", action="store_true", help=h.METRICS_HELP)
    ap.add_argument("--connection-log", action="store_true", help=h.CONNLOG_HELP)
    ap.add_argument("--ticket-keys", action="store_true", help=h.TICKETS_HELP)
    ap.add_argument("--seconds", type=int, default=5, help="seconds per iperf3 and wrk run (default 5)")
    ap.add_argument("--idle", type=int, default=2000, help="idle TLS connections for the memory figure")
    ap.add_argument("--only", default="vextrolan,stunnel,haproxy,nginx,hitch,socat")
    ap.add_argument("--threads", type=int, default=8, help="wrk threads")
    ap.add_argument("--conns", type=int, default=64, help="wrk keep-alive connections (half with close)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds that visit every relay in turn; figures are medians (default 3)")
    ap.add_argument("--pin", action="store_true", default=h.pin_default(), help=h.PIN_HELP)
    ap.add_argument("--output", help="markdown file (default bench/results/<date>-tls[-pinned].md)")
    args = ap.parse_args()
    binaries = h.vextrolan_binaries(args)
    names = h.relay_names(args.only, binaries)
    pinning = h.pin(args.pin)
    out = h.result_path(args.output, "-tls" + h.pin_suffix())

    work = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-tls-bench-"))
    os.chmod(work, 0o755)
    pki = h.make_pki(work)
    iperf_port, web_port, hold_port = h.free_port(), h.free_port(), h.free_port()
    iperf_server = h.iperf_server(iperf_port)
    web = start_web(work, web_port)

    def make(name, routes):
        if name in binaries:
            return h.Vextrolan(name, binaries[name], routes, work, pki, timeout=10)
        return PEERS[name](routes, work, pki)

    samples = {name: {} for name in names}  # name -> metric -> values, one per round
    rows = {}
    try:
        # Rounds visit every relay in turn, so a change in the machine's load reaches them all alike;
        # each figure is the median of its rounds.
        for rnd in range(1, args.rounds + 1):
            for name in names:
                def record(key, value):
                    samples[name].setdefault(key, []).append(value)
                # Pair: plain -> TLS -> plain, both halves in the one relay process.
                a, b = h.free_port(), h.free_port()
                relay = make(name, [Route(a, b, connect_tls=True), Route(b, iperf_port, listen_tls=True)])
                if relay.command() is not None:
                    with relay:
                        pair(relay, args.seconds, iperf_port, record, rnd)
                # Termination in front of the web server: keep-alive, then a handshake per request.
                with make(name, [Route(h.free_port(), web_port, listen_tls=True)]) as relay:
                    requests(relay, args, record, rnd)
        for name in names:
            rows[name] = {k: statistics.median(v) for k, v in samples[name].items()}
            # Idle TLS connections: memory does not move with the load, so once is enough.
            with make(name, [Route(h.free_port(), hold_port, listen_tls=True)]) as relay:
                rows[name]["idle_kib"] = h.idle_memory(relay, hold_port, args.idle, work,
                                                       tls_idle_clients(relay.listen))
                print(f"{name}: {rows[name]['idle_kib']:.2f} KiB per idle TLS connection", flush=True)
    finally:
        iperf_server.terminate()
        iperf_server.wait()
        os.killpg(web.pid, 15)
        web.wait()

    ossl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    key_share = ("the X25519 key share of the library's defaults"
                 if os.environ["OPENSSL_CONF"] == h.DEFAULT_OPENSSL_CONF else "the key share that OPENSSL_CONF chooses")
    text = (f"# TLS relay benchmark, {h.now()}\n\n"
            f"Machine: {h.machine()}, {ossl}; loopback only; ECDSA P-256 "
            f"certificate; every relay offers TLS 1.2 and 1.3 (nginx 1.22's stream module would otherwise stop at 1.2), so "
            f"TLS 1.3 is negotiated everywhere, with {key_share}, and wrk resumes each reconnection with a "
            f"ticket of an earlier connection (a PSK handshake with that exchange; the server's first flight "
            f"shows it, see bench/profile.py writes). Pair: iperf3 one stream for {args.seconds} s through "
            f"plain -> TLS -> plain, both halves in one relay process (hitch and socat terminate TLS only). Requests: wrk "
            f"-t{args.threads} (-c{args.conns} keep-alive, -c{max(8, args.conns // 2)} with \"Connection: close\") "
            f"for {args.seconds} s each through a TLS listener in front of nginx serving 1 KiB; relay CPU is the "
            f"relay's user+system time divided by the requests (socat's per-connection processes included, "
            f"counted once reaped). Idle: {args.idle} TLS connections after their "
            f"handshake, summed PSS increase of the relay's processes. Peers run {h.NPROC} threads/workers; stunnel "
            f"one thread per connection, socat one process per connection. Rates and CPU figures are medians of "
            f"{args.rounds} rounds that visit the relays in turn. Ratios: best peer = highest rate or lowest cost. "
            f"{pinning}\n\n")
    if len(binaries) > 1:
        text += "".join(f"{name}: `{path}`\n" for name, path in binaries.items()) + "\n"
    text += f"{table(rows)}\n" + h.scrape_note()
    h.write_results(text, out)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

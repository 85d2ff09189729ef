"""TLS relays side by side on loopback: vextrolan, stunnel, HAProxy, nginx (stream module) and, for TLS
termination, hitch.

Scenarios:
- pair: iperf3 through two halves in one relay process, plain -> TLS -> plain (TLS origination into
  TLS termination): Gbit/s on one stream and the relay's CPU seconds per GB;
- keep-alive: wrk through a TLS listener in front of nginx serving a small file: requests/s, p99
  latency and the relay's CPU per request;
- handshakes: the same with "Connection: close", so that every request is a full handshake: connections/s
  and the relay's CPU per handshake;
- idle: memory per idle TLS connection (summed PSS increase of the relay's processes / connections).
Every figure of vextrolan is also given as a ratio to the best peer of the same run. Prints a table and
writes bench/results/<date>-tls.md."""
import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench as plain  # noqa: E402  (shared helpers: ports, /proc accounting, iperf3, the relay base)

NPROC = plain.NPROC
MAXCONN = plain.MAXCONN
FD_LIMIT = plain.FD_LIMIT


def listening(port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class Route:
    """One listener of a relay: listen port (TLS or not) to connect port (TLS or not)."""

    def __init__(self, listen, listen_tls, connect, connect_tls):
        self.listen, self.listen_tls, self.connect, self.connect_tls = listen, listen_tls, connect, connect_tls


class TlsRelay(plain.Relay):
    def __init__(self, name, routes, work, pki):
        super().__init__(name, routes[0].listen, routes[-1].connect, work)
        self.routes, self.pki = routes, pki

    def start(self):
        # Waits for the listeners through /proc: a probe connection would be relayed to the backend,
        # and iperf3 takes a stray connection for a test client.
        cmd = self.command()
        self.log = open(self.work / f"{self.name}.log", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 15
        while not all(listening(r.listen) for r in self.routes):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} did not open its listeners; see {self.log.name}")
            time.sleep(0.02)


class Vextrolan(TlsRelay):
    def __init__(self, binary, *a):
        super().__init__("vextrolan", *a)
        self.binary = binary

    def command(self):
        tunnels = []
        for r in self.routes:
            listen = {"address": "127.0.0.1", "port": r.listen}
            if r.listen_tls:
                listen["certs"] = [{"cert": self.pki["cert"], "key": self.pki["key"]}]
            connect = {"address": "127.0.0.1", "port": r.connect, "timeout": 10}
            if r.connect_tls:
                connect.update({"tls": True, "server-verify": "skip"})
            tunnels.append({"listen": listen, "connect": connect})
        cfg = self.work / "vextrolan-tls.json"
        cfg.write_text(json.dumps({"tunnels": tunnels}))
        return [str(self.binary), "--foreground", "--mono", "--config", str(cfg)]


class Stunnel(TlsRelay):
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


class HAProxy(TlsRelay):
    def __init__(self, *a):
        super().__init__("haproxy", *a)

    def command(self):
        text = f"""global
    nbthread {NPROC}
    maxconn {MAXCONN}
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
    maxconn {MAXCONN}
    default_backend b{i}
backend b{i}
    server s 127.0.0.1:{r.connect}{server_ssl}
"""
        cfg = self.work / "haproxy-tls.cfg"
        cfg.write_text(text)
        return ["haproxy", "-db", "-f", str(cfg)]


class Nginx(TlsRelay):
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
worker_processes {NPROC};
worker_rlimit_nofile {FD_LIMIT};
pid {self.work}/nginx-relay.pid;
error_log {self.work}/nginx-relay-error.log warn;
events {{ worker_connections {MAXCONN}; multi_accept on; }}
stream {{
{servers}}}
""")
        return ["nginx", "-c", str(cfg), "-p", str(self.work), "-e", str(self.work / "nginx-relay-error.log")]


class Hitch(TlsRelay):
    def __init__(self, *a):
        super().__init__("hitch", *a)

    def command(self):
        r = self.routes[0]
        if not r.listen_tls or r.connect_tls or len(self.routes) != 1:
            return None
        return ["hitch", f"--frontend=[127.0.0.1]:{r.listen}", f"--backend=[127.0.0.1]:{r.connect}",
                f"--workers={NPROC}", "--daemon=off", "--user=nobody", "--group=nogroup", self.pki["combined"]]


MAKERS = {"vextrolan": None, "stunnel": Stunnel, "haproxy": HAProxy, "nginx": Nginx, "hitch": Hitch}


def make_pki(work):
    cert, key, combined = work / "bench.pem", work / "bench.key", work / "bench-combined.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    combined.write_text(cert.read_text() + key.read_text())
    for p in (cert, key, combined):
        os.chmod(p, 0o644)
    return {"cert": str(cert), "key": str(key), "combined": str(combined)}


def start_web(work, port):
    """nginx serving a small file over plain HTTP: the backend of the request scenarios."""
    (work / "www").mkdir(exist_ok=True)
    (work / "www" / "small.txt").write_text("x" * 100)
    cfg = work / "nginx-web.conf"
    cfg.write_text(f"""daemon off;
worker_processes 4;
worker_rlimit_nofile {FD_LIMIT};
pid {work}/nginx-web.pid;
error_log {work}/nginx-web-error.log warn;
events {{ worker_connections {MAXCONN}; multi_accept on; }}
http {{
    access_log off;
    keepalive_requests 10000000;
    keepalive_timeout 300s;
    server {{ listen 127.0.0.1:{port} backlog=4096 reuseport; root {work}/www; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(cfg), "-p", str(work), "-e", str(work / "nginx-web-error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    plain.wait_port(port)
    return proc


def wrk(port, seconds, close, threads, conns):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency"]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [f"https://127.0.0.1:{port}/small.txt"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out)
    p99_us = float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)] if m else None
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, total, p99_us, (errors.group(1) if errors else "") + (f" non-2xx {non2xx.group(1)}" if non2xx else "")


def measure_idle_tls(relay, hold_port, count, work):
    """Summed PSS increase of the relay's processes per idle TLS connection (handshake done), in KiB."""
    backend, counted = plain.start_hold_backend(hold_port, work)
    conns = []
    try:
        time.sleep(0.5)
        before = plain.pss_kib(relay.pid)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(count):
            raw = socket.create_connection(("127.0.0.1", relay.listen), timeout=30)
            conns.append(ctx.wrap_socket(raw, server_hostname="localhost"))
        plain.wait_counted(counted, count)
        after = plain.pss_kib(relay.pid)
    finally:
        for c in conns:
            c.close()
        backend.terminate()
        backend.wait()
    return (after - before) / count


def ratio(ours, peers, higher_is_better):
    vals = [v for v in peers if v is not None]
    if ours is None or not vals:
        return None
    best = max(vals) if higher_is_better else min(vals)
    return ours / best if best else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(plain.ROOT / "build" / "vextrolan"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--only", default="vextrolan,stunnel,haproxy,nginx,hitch")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-tls-bench-"))
    os.chmod(work, 0o755)
    pki = make_pki(work)
    iperf_port, web_port, hold_port = plain.free_port(), plain.free_port(), plain.free_port()
    iperf_server = subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    web = start_web(work, web_port)
    plain.wait_port(iperf_port)

    def make(name, routes):
        if name == "vextrolan":
            return Vextrolan(pathlib.Path(args.binary), routes, work, pki)
        return MAKERS[name](routes, work, pki)

    names = args.only.split(",")
    samples = {name: {} for name in names}  # name -> metric -> values, one per round
    rows = {}

    def record(name, key, value):
        samples[name].setdefault(key, []).append(value)

    try:
        # Rounds visit every relay in turn, so a change in the machine's load reaches them all alike;
        # each figure is the median of its rounds.
        for rnd in range(1, args.rounds + 1):
            for name in names:
                # Pair: plain -> TLS -> plain, both halves in the one relay process.
                a, b = plain.free_port(), plain.free_port()
                relay = make(name, [Route(a, False, b, True), Route(b, True, iperf_port, False)])
                if relay.command() is not None:
                    relay.start()
                    try:
                        cpu0 = plain.cpu_seconds(relay.pid)
                        gbit, moved = plain.iperf(a, 1, args.seconds)
                        cpu = (plain.cpu_seconds(relay.pid) - cpu0) / (moved / 1e9)
                        record(name, "pair_gbit", gbit)
                        record(name, "pair_cpu", cpu)
                        print(f"round {rnd} {name}: TLS pair {gbit:.2f} Gbit/s, {cpu:.3f} CPU s/GB", flush=True)
                    finally:
                        relay.stop()
                # Termination in front of the web server: keep-alive, then a handshake per request.
                relay = make(name, [Route(plain.free_port(), True, web_port, False)])
                relay.start()
                try:
                    for close in (False, True):
                        conns = args.conns if not close else max(8, args.conns // 2)
                        cpu0 = plain.cpu_seconds(relay.pid)
                        rate, total, p99, errors = wrk(relay.listen, args.seconds, close, args.threads, conns)
                        cpu_us = (plain.cpu_seconds(relay.pid) - cpu0) / max(total, 1) * 1e6
                        key = "hs" if close else "ka"
                        record(name, f"{key}_rate", rate)
                        record(name, f"{key}_cpu", cpu_us)
                        if p99 is not None:
                            record(name, f"{key}_p99", p99)
                        print(f"round {rnd} {name}: {'handshakes' if close else 'keep-alive'} {rate:.0f}/s, p99 "
                              f"{p99 if p99 is not None else float('nan'):.0f} us, {cpu_us:.1f} us relay CPU each"
                              + (f" (errors: {errors})" if errors.strip() else ""), flush=True)
                finally:
                    relay.stop()
        for name in names:
            rows[name] = {k: statistics.median(v) for k, v in samples[name].items()}
            # Idle TLS connections: memory does not move with the load, so once is enough.
            relay = make(name, [Route(plain.free_port(), True, hold_port, False)])
            relay.start()
            try:
                rows[name]["idle_kib"] = measure_idle_tls(relay, hold_port, args.idle, work)
                print(f"{name}: {rows[name]['idle_kib']:.2f} KiB per idle TLS connection", flush=True)
            finally:
                relay.stop()
    finally:
        iperf_server.terminate()
        iperf_server.wait()
        os.killpg(web.pid, 15)
        web.wait()

    def f(v, fmt):
        return "-" if v is None else format(v, fmt)

    cols = [("pair_gbit", "TLS pair Gbit/s", ".2f", True), ("pair_cpu", "pair CPU s/GB", ".3f", False),
            ("ka_rate", "keep-alive req/s", ".0f", True), ("ka_p99", "keep-alive p99 µs", ".0f", False),
            ("ka_cpu", "relay CPU µs/req", ".1f", False), ("hs_rate", "handshakes/s", ".0f", True),
            ("hs_cpu", "relay CPU µs/handshake", ".0f", False), ("idle_kib", "KiB per idle TLS conn", ".2f", False)]
    lines = ["| relay | " + " | ".join(c[1] for c in cols) + " |", "|---|" + "---:|" * len(cols)]
    for name, r in rows.items():
        lines.append(f"| {name} | " + " | ".join(f(r.get(k), fmt) for k, _, fmt, _ in cols) + " |")
    ours = rows.get("vextrolan")
    if ours:
        peers = {n: r for n, r in rows.items() if n != "vextrolan"}
        cells = []
        for k, _, _, higher in cols:
            rr = ratio(ours.get(k), [p.get(k) for p in peers.values()], higher)
            cells.append(f(rr, ".2f") + ("×" if rr is not None else ""))
        lines.append("| vextrolan ÷ best peer | " + " | ".join(cells) + " |")
    table = "\n".join(lines)
    cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    ossl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    text = (f"# TLS relay benchmark, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}\n\n"
            f"Machine: {NPROC} cores ({cpu_model}), Linux {platform.release()}, {ossl}; loopback only; ECDSA P-256 "
            f"certificate; every relay offers TLS 1.2 and 1.3 (nginx 1.22's stream module would otherwise stop at 1.2), so "
            f"TLS 1.3 is negotiated everywhere and wrk's reconnects are full handshakes (it takes its session before the "
            f"TLS 1.3 tickets arrive). Pair: iperf3 one stream for {args.seconds} s through "
            f"plain -> TLS -> plain, both halves in one relay process (hitch cannot originate TLS). Requests: wrk "
            f"-t{args.threads} (-c{args.conns} keep-alive, -c{max(8, args.conns // 2)} with \"Connection: close\") "
            f"for {args.seconds} s each through a TLS listener in front of nginx serving 100 bytes; relay CPU is the "
            f"relay's user+system time divided by the requests. Idle: {args.idle} TLS connections after their "
            f"handshake, summed PSS increase of the relay's processes. Peers run {NPROC} threads/workers; stunnel "
            f"one thread per connection. Rates and CPU figures are medians of {args.rounds} rounds that visit the "
            f"relays in turn. Ratios: best peer = highest rate or lowest cost.\n\n{table}\n")
    plain.write_results(text, "-tls")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

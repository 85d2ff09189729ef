"""What the benchmark suites and the soak runs share: ports and readiness, /proc sampling, the
relays' processes and configuration, the holding backend, iperf3 and wrk, tables and result files.
Everything listens and connects on 127.0.0.1 only."""
import asyncio
import datetime
import json
import os
import pathlib
import platform
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
LOAD = HERE / "load.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
CORES = os.cpu_count() or 1
# Threads or workers of the peers: every core, or the relay's CPUs when the run is pinned.
NPROC = CORES
# Every process started from here inherits it (see the file); a caller's own OPENSSL_CONF wins.
DEFAULT_OPENSSL_CONF = str(HERE / "openssl.cnf")
os.environ.setdefault("OPENSSL_CONF", DEFAULT_OPENSSL_CONF)


def raise_nofile(n=200000):
    """Soft and hard descriptor limit up to n where allowed, else the soft limit up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n), max(hard, n)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


# The descriptor limit this run has (bench/run raises the soft limit to the hard one); every relay
# is configured to stay within it.
FD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
MAXCONN = max(1000, (FD_LIMIT - 500) // 2)


# ---------------------------------------------------------------- ports and readiness

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    """Connects until something answers; only for servers that a probe connection does not disturb."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def listening(port):
    """Whether a socket listens on the port, from /proc: no probe connection that a relay would pass on."""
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


def wait_file(path, timeout=120):
    """The file's text once it is not empty."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return open(path).read()
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {path}")


# ---------------------------------------------------------------- /proc sampling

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


def _stat_fields(pid):
    # After the ")" that ends the command name, field 3 of stat (state) is at index 0.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def tree_cpu_seconds(pid):
    """User and system time of the process tree, reaped children included (relays that fork)."""
    total = 0
    for p in descendants(pid):
        try:
            fields = _stat_fields(p)
        except OSError:
            continue
        # utime stime cutime cstime are fields 14-17 of stat.
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def cpu_mark(pid):
    """The start of a CPU measurement of the tree: its processes and CPU seconds now."""
    return set(descendants(pid)), tree_cpu_seconds(pid)


def cpu_since(pid, mark, timeout=10):
    """CPU seconds of the tree since mark. The processes forked meanwhile (socat's, one per connection)
    are waited for until their parent has reaped them and holds their time in its cutime: one still
    serving a connection that is closing would be counted short, and one reaped between the reading of
    its parent's stat and its own would not be counted at all."""
    procs, cpu0 = mark
    deadline = time.monotonic() + timeout
    while not set(descendants(pid)) <= procs and time.monotonic() < deadline:
        time.sleep(0.05)
    return tree_cpu_seconds(pid) - cpu0


def tree_pss_kib(pid):
    """Summed PSS of the process tree, in KiB."""
    total = 0
    for p in descendants(pid):
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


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

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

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
        """User plus system CPU seconds so far, of this process alone."""
        fields = _stat_fields(self.pid)
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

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


# ---------------------------------------------------------------- configuration

class Route:
    """One listener of a relay: listen port (TLS or not) to connect port (TLS or not)."""

    def __init__(self, listen, connect, listen_tls=False, connect_tls=False):
        self.listen, self.connect, self.listen_tls, self.connect_tls = listen, connect, listen_tls, connect_tls


def tunnel(route, pki=None, timeout=None):
    """One tunnel of vextrolan's configuration; pki holds the listener's cert and key paths."""
    listen = {"address": "127.0.0.1", "port": route.listen}
    if route.listen_tls:
        listen["certs"] = [{"cert": str(pki["cert"]), "key": str(pki["key"])}]
    connect = {"address": "127.0.0.1", "port": route.connect}
    if timeout is not None:
        connect["timeout"] = timeout
    if route.connect_tls:
        connect.update({"tls": True, "server-verify": "skip"})
    return {"listen": listen, "connect": connect}


def write_config(path, tunnels, indent=None, metrics_port=None, connection_log=False):
    config = {"tunnels": tunnels}
    if metrics_port is not None:
        config["metrics"] = {"address": "127.0.0.1", "port": metrics_port}
    if connection_log:
        config["connection-log"] = True
    path.write_text(json.dumps(config, indent=indent))
    return path


def make_pki(work):
    """A self-signed ECDSA P-256 certificate for localhost and 127.0.0.1: cert, key, and both in one file."""
    cert, key, combined = work / "bench.pem", work / "bench.key", work / "bench-combined.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    combined.write_text(cert.read_text() + key.read_text())
    # Peers that drop privileges (hitch runs as nobody) read them too.
    for p in (cert, key, combined):
        os.chmod(p, 0o644)
    return {"cert": str(cert), "key": str(key), "combined": str(combined)}


# ---------------------------------------------------------------- pinning

# The CPUs the relays run on when the run is pinned; None when it is not.
RELAY_CPUS = None
PIN_HELP = ("give the relay under test the first half of this process's CPUs and everything else (load "
            "generators, backends, this harness) the second half; peers then run one thread or worker per "
            "relay CPU (the same as BENCH_PIN=1 in the environment)")


def pin_default():
    return os.environ.get("BENCH_PIN") == "1"


def cpu_list(cpus):
    """taskset's form of a CPU set: 0-6,9."""
    spans = []
    for c in sorted(cpus):
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def pin(on):
    """With on, splits this process's CPUs in two: the first half for the relays (taskset on their
    command lines), the second for this process and so for all it starts from now on. Call it before
    any process or thread is started. Returns the sentence for the results' header."""
    global RELAY_CPUS, NPROC
    cpus = sorted(os.sched_getaffinity(0))
    if not on:
        return f"Not pinned: the relays, the load and the backends share all {len(cpus)} CPUs."
    if len(cpus) < 2:
        sys.exit(f"pinning needs two CPUs; this process may run on {cpu_list(cpus)} only")
    RELAY_CPUS, rest = cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]
    os.sched_setaffinity(0, rest)
    NPROC = len(RELAY_CPUS)
    return (f"Pinned: the relay under test on CPUs {cpu_list(RELAY_CPUS)}; the load generators, the backends "
            f"and the harness on CPUs {cpu_list(rest)}.")


def pin_suffix():
    """What a pinned run's result file name gets, so that it does not replace an unpinned run's."""
    return "-pinned" if RELAY_CPUS else ""


# ---------------------------------------------------------------- relays under comparison

class Relay:
    """A relay process in a session of its own, logging to <work>/<name>.log; command() gives its
    command line (None: this relay cannot serve these routes). In a pinned run it and all its threads
    and children run on the relay's CPUs."""

    def __init__(self, name, routes, work, pki=None):
        self.name, self.routes, self.work, self.pki = name, routes, work, pki
        self.listen, self.backend = routes[0].listen, routes[-1].connect
        self.proc = None

    def command(self):
        raise NotImplementedError

    def start(self):
        cmd = self.command()
        if cmd is None:
            return
        if RELAY_CPUS:
            cmd = ["taskset", "-c", cpu_list(RELAY_CPUS), *cmd]
        self.log = open(self.work / f"{self.name}.log", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        # Waits for the listeners through /proc: a probe connection would be relayed to the backend,
        # and iperf3 takes a stray connection for a test client.
        deadline = time.monotonic() + 15
        while not all(listening(r.listen) for r in self.routes):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} did not open its listeners; see {self.log.name}")
            time.sleep(0.02)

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

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


METRICS_NAME = "vextrolan-metrics"
# The same binary with the connection log on, its lines going to the relay's output file.
CONNLOG_NAME = "vextrolan-connlog"
# The same binary with its TLS listeners sealing tickets with the keys of a ticket-keys file.
TICKETS_NAME = "vextrolan-tickets"


class Scraper:
    """Reads the metrics endpoint once a second on a thread of its own until stopped, as a
    Prometheus server would; counts the scrapes and the failed ones."""

    def __init__(self, port, interval=1.0):
        self.port, self.interval = port, interval
        self.done, self.failed = 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        # The first scrape comes at once, as a server's first look would: the endpoint's first
        # allocations are then made before any figure of the relay is taken.
        first = True
        while first or not self._stop.wait(self.interval):
            first = False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                ok = data.startswith(b"HTTP/1.1 200 ") and b"vextrolan_relayed_bytes_total" in data
            except OSError:
                ok = False
            self.done += ok
            self.failed += not ok

    def stop(self):
        self._stop.set()
        self._thread.join(10)


class Vextrolan(Relay):
    """The daemon in the foreground; name tells the binary under test from the baseline binary. The
    relay named METRICS_NAME also has the metrics endpoint, scraped once a second while it runs."""

    def __init__(self, name, binary, routes, work, pki=None, timeout=None):
        super().__init__(name, routes, work, pki)
        self.binary, self.timeout = binary, timeout
        self.metrics_port = free_port() if name == METRICS_NAME else None
        self.scraper = None

    def command(self):
        tunnels = [tunnel(r, self.pki, self.timeout) for r in self.routes]
        if self.name == TICKETS_NAME:
            keys = self.work / "ticket.keys"
            keys.write_bytes(os.urandom(80 * 2))
            os.chmod(keys, 0o600)
            for t in tunnels:
                if "certs" in t["listen"]:
                    t["listen"]["ticket-keys"] = str(keys)
        cfg = write_config(self.work / f"{self.name}.json", tunnels, metrics_port=self.metrics_port,
                           connection_log=self.name == CONNLOG_NAME)
        return [str(self.binary), "--foreground", "--mono", "--config", str(cfg)]

    def start(self):
        super().start()
        if self.metrics_port is not None:
            wait_port(self.metrics_port)
            self.scraper = Scraper(self.metrics_port)
            # Until the first scrape has been answered.
            deadline = time.monotonic() + 10
            while self.scraper.done + self.scraper.failed == 0 and time.monotonic() < deadline:
                time.sleep(0.01)

    def stop(self):
        if self.scraper is not None:
            self.scraper.stop()
            SCRAPES[0] += self.scraper.done
            SCRAPES[1] += self.scraper.failed
            self.scraper = None
        super().stop()


# Scrapes done and failed over the whole run, for the results' notes.
SCRAPES = [0, 0]


def vextrolan_binaries(args):
    """Name -> binary of the daemons under comparison: the current one and, with --baseline, the other;
    with --metrics the current one again, as METRICS_NAME."""
    out = {"vextrolan": pathlib.Path(args.binary).resolve()}
    if args.baseline:
        out["vextrolan-base"] = pathlib.Path(args.baseline).resolve()
    if getattr(args, "metrics", False):
        out[METRICS_NAME] = out["vextrolan"]
    if getattr(args, "connection_log", False):
        out[CONNLOG_NAME] = out["vextrolan"]
    if getattr(args, "ticket_keys", False):
        out[TICKETS_NAME] = out["vextrolan"]
    for name, path in out.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"{name}: no program at {path}")
    return out


def relay_names(only, binaries):
    """The --only list with vextrolan-base and vextrolan-metrics right after vextrolan when asked for."""
    names = []
    for n in only.split(","):
        names.append(n)
        if n == "vextrolan":
            names += [extra for extra in ("vextrolan-base", METRICS_NAME, CONNLOG_NAME, TICKETS_NAME)
                      if extra in binaries]
    return names


BASELINE_HELP = ("a second vextrolan binary (e.g. the previous commit's build) run as the relay "
                 "'vextrolan-base' in the same rounds, next to 'vextrolan'; the table gains a row "
                 "'vextrolan ÷ vextrolan-base'")
METRICS_HELP = (f"also run vextrolan as '{METRICS_NAME}', with the metrics endpoint in its configuration and "
                "a scraper reading it once a second; the table gains a row 'vextrolan-metrics ÷ vextrolan'")


CONNLOG_HELP = (f"also run vextrolan as '{CONNLOG_NAME}', with \"connection-log\": true and its lines written to "
                "the relay's output file; the table gains a row 'vextrolan-connlog ÷ vextrolan'")
TICKETS_HELP = (f"also run vextrolan as '{TICKETS_NAME}', its TLS listeners reading two session-ticket keys "
                "from a \"ticket-keys\" file; the table gains a row 'vextrolan-tickets ÷ vextrolan'")


def metrics_rows(rows, keys):
    """The ratio rows of the relays with the endpoint or the connection log to the one without, when
    both ran."""
    out = []
    for name in (METRICS_NAME, CONNLOG_NAME, TICKETS_NAME):
        if name in rows and "vextrolan" in rows:
            cur, base = rows[name], rows["vextrolan"]
            out.append([f"{name} ÷ vextrolan"] + [ratio_cell(ratio(cur.get(k), base.get(k))) for k in keys])
    return out


def scrape_note():
    if SCRAPES == [0, 0]:
        return ""
    return f"\n{METRICS_NAME}: {SCRAPES[0]} scrapes answered, {SCRAPES[1]} failed, one a second while it ran.\n"


# ---------------------------------------------------------------- load

def load_process(kind, *args, **kw):
    """bench/load.py in a process of its own, so that the relay under test is alone in its process."""
    return subprocess.Popen([sys.executable, str(LOAD), kind, *map(str, args)], **kw)


def start_hold_backend(hold_port, work):
    """A backend that accepts and holds connections, counting them into a file; returns the process
    and the count file once it listens."""
    ready, counted = work / "hold.ready", work / "hold.count"
    for p in (ready, counted):
        p.unlink(missing_ok=True)
    backend = load_process("hold", hold_port, ready, counted)
    try:
        wait_file(ready)
    except BaseException:
        backend.terminate()
        raise
    return backend, counted


def wait_counted(counted, count):
    """Waits (at most two minutes) until the holding backend has counted `count` connections, then one
    second more for the relay to settle."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if counted.exists() and int(open(counted).read() or 0) >= count:
            break
        time.sleep(0.1)
    time.sleep(1.0)


def idle_memory(relay, hold_port, count, work, open_idle):
    """Summed PSS increase of the relay's processes per idle connection, in KiB. open_idle(count) is a
    context manager that holds count connections to the relay open while it lasts."""
    backend, counted = start_hold_backend(hold_port, work)
    try:
        time.sleep(0.5)
        before = tree_pss_kib(relay.pid)
        with open_idle(count):
            wait_counted(counted, count)
            after = tree_pss_kib(relay.pid)
    finally:
        backend.terminate()
        backend.wait()
    return (after - before) / count


def iperf(port, streams, seconds):
    """iperf3 client to 127.0.0.1:port; Gbit/s and bytes received."""
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds),
                          "-J"], capture_output=True, text=True, timeout=seconds + 60)
    data = json.loads(out.stdout)
    if "error" in data:
        raise RuntimeError(data["error"])
    recv = data["end"]["sum_received"]
    return recv["bits_per_second"] / 1e9, recv["bytes"]


def iperf_server(port):
    proc = subprocess.Popen(["iperf3", "-s", "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc


def wrk(port, seconds, close, threads, conns):
    """wrk over HTTPS to 127.0.0.1:port/small.txt; requests/s, requests, p99 in µs, errors as text."""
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


# ---------------------------------------------------------------- tables and result files

def fmt(v, form):
    return "-" if v is None else format(v, form)


def markdown_table(header, rows, numeric=True):
    """header: column titles; rows: lists of cells already formatted. Columns after the first are
    right-aligned when numeric."""
    align = "---:|" if numeric else "---|"
    lines = ["| " + " | ".join(header) + " |", "|---|" + align * (len(header) - 1)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def ratio_cell(v):
    return fmt(v, ".2f") + ("×" if v is not None else "")


def ratio(a, b):
    return a / b if a is not None and b else None


def best_ratio(ours, peers, higher_is_better):
    """ours divided by the best of peers (highest or lowest)."""
    vals = [v for v in peers if v is not None]
    if ours is None or not vals:
        return None
    return ratio(ours, max(vals) if higher_is_better else min(vals))


def cpu_model():
    return next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")


def machine():
    conf = pathlib.Path(os.environ["OPENSSL_CONF"])
    conf = conf.relative_to(ROOT) if conf.is_relative_to(ROOT) else conf
    return f"{CORES} cores ({cpu_model()}), Linux {platform.release()}, OPENSSL_CONF={conf}"


def now():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M")


def result_path(output, suffix, prefix=""):
    """--output, or bench/results/<prefix><date><suffix>.md."""
    out = pathlib.Path(output) if output else RESULTS / f"{prefix}{datetime.date.today()}{suffix}.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    return out


def write_results(text, out):
    """Prints the text and keeps it in out (replacing what was there)."""
    print()
    print(text)
    out.write_text(text)
    print(f"written to {out}")


# ---------------------------------------------------------------- the daemon under fault and load runs

SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:", b"SUMMARY: ",
                   b"WARNING: ThreadSanitizer")


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Daemon:
    """The program in the foreground with the given tunnels, sampled by a Monitor; standard error is
    collected line by line with arrival times."""

    def __init__(self, binary, work, tunnels, prefix=(), asan_extra=""):
        path = write_config(work / f"cfg-{free_port()}.json", tunnels, indent=1)
        self.config = path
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

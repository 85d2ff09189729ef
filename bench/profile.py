#!/usr/bin/python3
"""One relay under one wrk load of the TLS suite, with a profiler attached to it:
  bench/profile.py RELAY [ka|hs] [SECONDS] [stat|record|strace|writes|none]
RELAY is vextrolan, vextrolan-tickets (the same with a ticket-keys file) or a peer of bench/run tls
(stunnel, haproxy, nginx, hitch, socat); ka is keep-alive requests (wrk -t8 -c64), hs a new TLS connection per request (-c32, "Connection: close"; wrk resumes
them with tickets). The tools:
- stat: perf stat of task-clock, context switches and migrations, given per request;
- record: perf record with call graphs into perf-RELAY-MODE.data in the current folder (perf report -i);
- strace: strace -c -f of the relay's system calls, with the request count to divide by;
- writes: the commonest sizes of the relay's writes and sends (strace): in hs, a server's first flight
  of about 250-300 bytes is a resumed handshake, about 740 a full one (with the certificate);
- none: only the rate and the relay's CPU per request.
Environment: BIN (vextrolan binary, default build/vextrolan), THREADS (vextrolan's "threads" key),
PIN_RELAY / PIN_LOAD (taskset CPU lists for the relay and for wrk), CG (perf call graph mode, fp or
dwarf), FREQ (perf sampling frequency). Loopback only; everything it starts ends with it."""
import collections
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness as h  # noqa: E402
import suite_tls as t  # noqa: E402


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    name = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else "ka"
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tool = sys.argv[4] if len(sys.argv) > 4 else "none"
    work = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-profile-"))
    os.chmod(work, 0o755)
    pki = h.make_pki(work)
    web_port = h.free_port()
    web = t.start_web(work, web_port)
    route = h.Route(h.free_port(), web_port, listen_tls=True)
    if name in ("vextrolan", h.TICKETS_NAME):
        relay = h.Vextrolan(name, os.environ.get("BIN", str(h.ROOT / "build" / "vextrolan")), [route], work, pki,
                            timeout=10)
        if os.environ.get("THREADS"):
            plain = relay.command

            def with_threads():
                cmd = plain()
                cfg = pathlib.Path(cmd[cmd.index("--config") + 1])
                config = json.loads(cfg.read_text())
                config["threads"] = int(os.environ["THREADS"])
                cfg.write_text(json.dumps(config))
                return cmd
            relay.command = with_threads
    else:
        relay = t.PEERS[name]([route], work, pki)
    if os.environ.get("PIN_RELAY"):
        unpinned = relay.command
        relay.command = lambda: ["taskset", "-c", os.environ["PIN_RELAY"]] + unpinned()
    load = ["wrk", "-t8", "-c64" if mode == "ka" else "-c32", f"-d{seconds}s", "--latency"]
    if mode == "hs":
        load += ["-H", "Connection: close"]
    load.append(f"https://127.0.0.1:{route.listen}/small.txt")
    if os.environ.get("PIN_LOAD"):
        load = ["taskset", "-c", os.environ["PIN_LOAD"]] + load
    out_file = work / f"{tool}.txt"
    try:
        with relay:
            time.sleep(0.5)
            target = ",".join(str(p) for p in h.descendants(relay.pid))
            monitor = {
                "stat": ["perf", "stat", "-e", "task-clock,context-switches,cpu-migrations", "-p", target,
                         "-o", str(out_file)],
                "record": ["perf", "record", "-F", os.environ.get("FREQ", "2000"), "--call-graph",
                           os.environ.get("CG", "fp"), "-o", f"perf-{name}-{mode}.data",
                           "-p", target],
                "strace": ["strace", "-c", "-f", "-o", str(out_file), "-p", str(relay.pid)],
                "writes": ["strace", "-f", "-e", "trace=write,sendto,sendmsg,writev", "-o", str(out_file)]
                          + [arg for pid in target.split(",") for arg in ("-p", pid)],
            }.get(tool)
            mon = subprocess.Popen(monitor, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if monitor else None
            time.sleep(0.3)
            mark = h.cpu_mark(relay.pid)
            text = subprocess.run(load, capture_output=True, text=True).stdout
            cpu = h.cpu_since(relay.pid, mark)
            if mon:
                mon.send_signal(signal.SIGINT)
                mon.wait()
    finally:
        os.killpg(web.pid, signal.SIGTERM)
        web.wait()
    total = int(re.search(r"(\d+) requests in", text).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", text, re.M))
    latency = ", ".join(f"p{k} {p[k]}" for k in ("50", "90", "99") if k in p)
    print(f"{name} {mode}: {rate:.0f} requests/s, {cpu / total * 1e6:.1f} µs relay CPU each, {total} requests"
          + (f"; latency {latency}" if latency else ""))
    if tool == "stat":
        for key in ("context-switches", "cpu-migrations"):
            m = re.search(r"([\d,.]+)\s+" + key, out_file.read_text())
            if m:
                print(f"  {key}: {float(m.group(1).replace(',', '')) / total:.3f} per request")
    elif tool == "writes":
        sizes = collections.Counter(line.rsplit("= ", 1)[1].split()[0]
                                    for line in out_file.read_text().splitlines() if "= " in line)
        print("  bytes written: count " + ", ".join(f"{size}: {n}" for size, n in sizes.most_common(8)))
    elif tool == "strace":
        print(out_file.read_text(), end="")
        print(f"requests: {total}")


if __name__ == "__main__":
    main()

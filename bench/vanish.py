"""Peers that vanish: hosts in network namespaces of their own, joined to this one by a veth pair,
and the small programs that play a client or a backend there (or here). A host vanishes when its end
of the pair goes down: what is sent to it is dropped, and it sends nothing more, so no reset and no
error ever reaches the daemon, as when a firewall drops its packets."""
import itertools
import os
import re
import shutil
import subprocess
import sys

# What a peer does once connected (or once it has accepted its one connection):
#   sink    reads everything      flood   sends without end     hold   does nothing
#   reader  reads everything      filler  has a small receive buffer and never reads
#   writer  sends without end     slow    has a small receive buffer and reads 4 KiB every 2 s
# Backends listen (sink, flood, hold), clients connect (reader, filler, writer, slow, idler: does nothing).
# A peer prints "up" once connected, and the bytes it has read when its connection ends; it ends
# with the connection.
PEER = r"""
import socket, ssl, sys, time
mode, host, port, cafile = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
small = mode in ("filler", "slow")
if mode in ("sink", "flood", "hold"):
    srv = socket.create_server((host, port))
    print("up", flush=True)
    s, _ = srv.accept()
else:
    s = socket.socket()
    if small:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    s.connect((host, port))
    if cafile != "-":
        s = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname="localhost")
    print("up", flush=True)
got, block = 0, b"x" * 65536
try:
    while True:
        if mode in ("flood", "writer"):
            s.sendall(block)
        elif mode in ("sink", "reader"):
            n = len(s.recv(65536))
            if not n:
                break
            got += n
        elif mode == "slow":
            n = len(s.recv(4096))
            if not n:
                break
            got += n
            time.sleep(2)
        else:
            if not s.recv(1):
                break
except OSError:
    pass
print("ended", got, flush=True)
"""

_serial = itertools.count()


def available():
    """Why namespaces cannot be used here, or None."""
    if os.geteuid() != 0:
        return "needs root (ip netns)"
    if not shutil.which("ip"):
        return "needs ip (iproute2)"
    return None


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


class Host:
    """A namespace with one veth to this one: this side has .near, the host has .far."""

    def __init__(self):
        n = next(_serial)
        tag = f"{os.getpid() % 10000}x{n}"
        self.ns, near_dev, far_dev = f"vxv{tag}", f"vxa{tag}", f"vxb{tag}"
        # A /30 of its own: the third byte from this run's pid, the fourth from the host's number.
        net, low = f"10.231.{os.getpid() % 250}.", 4 * (n % 64)
        self.near, self.far = f"{net}{low + 1}", f"{net}{low + 2}"
        self.far_dev = far_dev
        ip("netns", "add", self.ns)
        try:
            ip("link", "add", near_dev, "type", "veth", "peer", "name", far_dev)
            ip("link", "set", far_dev, "netns", self.ns)
            ip("addr", "add", f"{self.near}/30", "dev", near_dev)
            ip("link", "set", near_dev, "up")
            ip("-n", self.ns, "addr", "add", f"{self.far}/30", "dev", far_dev)
            ip("-n", self.ns, "link", "set", far_dev, "up")
            ip("-n", self.ns, "link", "set", "lo", "up")
        except subprocess.CalledProcessError:
            self.close()
            raise

    def prefix(self):
        return ["ip", "netns", "exec", self.ns]

    def vanish(self):
        """From now on the host answers nothing and sends nothing."""
        ip("-n", self.ns, "link", "set", self.far_dev, "down")

    def close(self):
        # Deleting the namespace deletes its veth end, and with it this one.
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


class Peer:
    """One peer program, here or on a host; started at once, waited for with up()."""

    def __init__(self, mode, address, port, host=None, cafile=None):
        argv = [*(host.prefix() if host else []), sys.executable, "-c", PEER, mode, address, str(port),
                cafile or "-"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)

    def up(self):
        return self.proc.stdout.readline().strip() == "up"

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def owned_sockets(pid):
    """The daemon's established TCP sockets as (local port, remote port, skmem dict); sockets it has
    closed and the kernel still finishes belong to no process and are not counted."""
    out = subprocess.run(["ss", "-tnmpH", "state", "established"], capture_output=True, text=True).stdout
    rows = []
    for entry in re.split(r"\n(?=\S)", out):
        if f"pid={pid}," not in entry:
            continue
        ports = re.findall(r":(\d+)\s", entry)
        mem = re.search(r"skmem:\(([^)]*)\)", entry)
        fields = {}
        if mem:
            for item in mem.group(1).split(","):
                m = re.match(r"([a-z]+)(\d+)", item)
                if m:
                    fields[m.group(1)] = int(m.group(2))
        if len(ports) >= 2:
            rows.append((int(ports[0]), int(ports[1]), fields))
    return rows


def held_bytes(fields):
    """Kernel memory a socket holds for data: its receive queue and its write queue."""
    return fields.get("r", 0) + fields.get("w", 0)

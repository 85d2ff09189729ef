"""Helpers for the background launch: a scratch folder another user can reach, the launching parent
run to its end with output in files (the copy keeps the same descriptors open), and the copy found
by the pid it prints, inspected through /proc and stopped by pid."""
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from relay_support import recv_exactly

NOBODY = pwd.getpwnam("nobody") if "nobody" in {p.pw_name for p in pwd.getpwall()} else None

_PID_LINE = re.compile(rb"Vextrolan PID: (?:\x1b\[0m\x1b\[38;5;13m)?(\d+)")


class Scratch:
    """A folder under /tmp with a copy of the binary, a home and a temporary directory, all reachable
    by an unprivileged user; removed with everything in it."""

    def __init__(self, binary):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-launch-", dir="/tmp"))
        self.dir.chmod(0o755)
        self.bin = self.dir / "vextrolan"
        shutil.copy2(binary, self.bin)
        self.bin.chmod(0o755)
        self.home = self.dir / "home"
        self.home.mkdir(mode=0o755)
        self.tmp = self.dir / "tmp"
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)

    def config(self, cfg, name="config.json"):
        path = self.dir / name
        path.write_text(json.dumps(cfg, indent=2))
        path.chmod(0o644)
        return path

    def env(self, tmpdir=None, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
               "TMPDIR": str(self.tmp) if tmpdir is None else tmpdir}
        env.update(extra)
        return env

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def plain_tunnel(listen_port, connect_port, **top):
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": listen_port},
                        "connect": {"address": "127.0.0.1", "port": connect_port, "timeout": 5}}]}
    cfg.update(top)
    return cfg


class Run:
    """One run of the program to its end, with standard output and error in files that a background
    copy keeps writing to."""

    def __init__(self, argv, env, cwd, out_dir, timeout=20, executable=None, pass_fds=()):
        fd, out = tempfile.mkstemp(prefix="out-", dir=out_dir)
        os.close(fd)
        fd, err = tempfile.mkstemp(prefix="err-", dir=out_dir)
        os.close(fd)
        self.out_path, self.err_path = pathlib.Path(out), pathlib.Path(err)
        with open(out, "wb") as o, open(err, "wb") as e:
            self.returncode = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=o,
                                             stderr=e, env=env, cwd=cwd, timeout=timeout,
                                             executable=executable, pass_fds=pass_fds).returncode

    @property
    def stdout(self):
        return self.out_path.read_bytes()

    @property
    def stderr(self):
        return self.err_path.read_bytes()

    def wait_for(self, needle, timeout=10):
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout
        while needle not in self.stderr + self.stdout:
            if time.monotonic() > deadline:
                raise AssertionError(f"did not see {needle!r}; stdout {self.stdout!r}, stderr {self.stderr!r}")
            time.sleep(0.05)

    def copy_pid(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            m = _PID_LINE.search(self.stdout)
            if m:
                return int(m.group(1))
            if time.monotonic() > deadline:
                raise AssertionError(f"no PID line; stdout {self.stdout!r}, stderr {self.stderr!r}")
            time.sleep(0.05)


def cmdline(pid):
    return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]


def proc_status(pid):
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


def alive(pid):
    try:
        return proc_status(pid)["State"][0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def stop(pid, timeout=5):
    """Ends a copy this test started: SIGTERM, then SIGKILL; only a process still running our binary
    with --daemon is signalled, so a reused pid is never hit."""
    try:
        if b"--daemon" not in cmdline(pid):
            return
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError):
        return
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            break
        time.sleep(0.05)


class EchoServer:
    """A loopback echo backend on a thread, until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def round_trip(port, payload=b"hello through the copy\n", timeout=5):
    """Sends the payload through the tunnel and reads until as many bytes came back; the first
    direction to end closes the relay, so the client keeps its side open until then."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with s:
        s.sendall(payload)
        return recv_exactly(s, len(payload))

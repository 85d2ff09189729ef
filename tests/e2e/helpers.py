"""What the end-to-end suites share: ports and /proc, configuration pieces, reading streams, the
backends (plain or TLS), TLS clients, the program's runner and the sandbox another user can reach."""
import contextlib
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NOBODY = next((p for p in pwd.getpwall() if p.pw_name == "nobody"), None)
SETPRIV = shutil.which("setpriv")
STRACE = shutil.which("strace")
SUCCESS = b"SUCCESS: Start successfully.\n"

# ---- ports and /proc -----------------------------------------------------------------------------

_handed_out = set()


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port nothing listens on now, and never one handed out before in this run, so that the ports
    of one configuration differ even before anything binds them."""
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def _listen_sockets(with_backlog=False):
    """(port, socket inode) of every TCP socket in LISTEN state, from /proc, so that no connection is made;
    with_backlog adds how many connections wait in its queue to be accepted."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A":
                port = int(fields[1].rsplit(":", 1)[1], 16)
                yield (port, fields[9], int(fields[4].split(":")[1], 16)) if with_backlog else (port, fields[9])


def listening(port):
    """Whether some socket listens on the TCP port."""
    return any(p == port for p, _ in _listen_sockets())


def wait_accepted(port, timeout=10):
    """Waits until the listener on the port has taken every connection from its queue."""
    deadline = time.monotonic() + timeout
    while any(p == port and waiting for p, _, waiting in _listen_sockets(with_backlog=True)):
        if time.monotonic() > deadline:
            raise AssertionError(f"connections to {port} were never accepted")
        time.sleep(0.02)


def listening_ports(pid):
    """TCP ports in LISTEN state held by the process."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return {p for p, inode in _listen_sockets() if inode in inodes}


def wait_listening(*ports, timeout=10, proc=None):
    """Waits until every port listens (the success line comes before the listeners are open); gives
    up early when proc, a Popen, has ended."""
    deadline = time.monotonic() + timeout
    while not all(listening(p) for p in ports):
        if time.monotonic() > deadline or (proc is not None and proc.poll() is not None):
            raise AssertionError(f"ports {ports} never listened")
        time.sleep(0.02)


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


def stop_copy(pid, timeout=5):
    """Ends a background copy a test started: SIGTERM, then SIGKILL; only a process still running our
    binary with --daemon is signalled, so a reused pid is never hit."""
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


def copies_using(folder):
    """Pids of the background copies (--daemon) whose command line names the folder: how a copy is
    found whose PID line never came, or that was not asked to print one."""
    found = set()
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                args = cmdline(int(d.name))
            except OSError:
                continue
            if b"--daemon" in args and any(str(folder).encode() in a for a in args):
                found.add(int(d.name))
    return found


# ---- configuration pieces ------------------------------------------------------------------------

def write_config(path, config):
    path = pathlib.Path(path)
    path.write_text(json.dumps(config, indent=2))
    return path


def listen(port, certs=None, address="127.0.0.1", **extra):
    """A listen section; TLS when certs, (cert, key) path pairs, are given."""
    entry = {"address": address, "port": port}
    if certs is not None:
        entry["certs"] = [{"cert": c, "key": k} for c, k in certs]
    entry.update(extra)
    return entry


def connect(port, address="127.0.0.1", timeout=5, **extra):
    entry = {"address": address, "port": port, "timeout": timeout}
    entry.update(extra)
    return entry


def plain_tunnel(listen_port, connect_port, **top):
    """A whole configuration of one plain tunnel; top holds top-level settings such as user."""
    return {"tunnels": [{"listen": listen(listen_port), "connect": connect(connect_port)}], **top}


def tunnel_name(t):
    """How the program names a tunnel in its messages."""
    return f"<{t['listen']['address']}:{t['listen']['port']} -> {t['connect']['address']}:{t['connect']['port']}>"


# ---- streams -------------------------------------------------------------------------------------

def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def recv_exactly(sock, n, pause_every=0):
    """Reads n bytes (fewer if the stream ends); with pause_every, sleeps 50 ms after every that many
    reads, so that the sender's writes block now and then."""
    chunks, got = [], 0
    while got < n:
        data = sock.recv(min(1 << 20, n - got))
        if not data:
            break
        chunks.append(data)
        got += len(data)
        if pause_every and len(chunks) % pause_every == 0:
            time.sleep(0.05)
    return b"".join(chunks)


def recv_until_closed(sock, limit=1 << 30):
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
        if sum(map(len, chunks)) > limit:
            break
    return b"".join(chunks)


def exchange(port, payload=b"ping", host="127.0.0.1", timeout=5):
    """One exchange through a plain listener: sends the payload and reads as many bytes back, keeping
    the client's side open meanwhile (the first direction to end closes the relay). None when the
    connection ends first."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        try:
            got = recv_exactly(s, len(payload))
        except ConnectionResetError:
            got = b""
        return got or None


# ---- backends ------------------------------------------------------------------------------------

class Backend:
    """A loopback server, plain or TLS (with context, a server SSLContext), serving each connection
    on a thread of its own. By default it echoes. With handler, handler(conn) serves instead; with
    greeting it first sends those bytes (and with hang_up closes right after); with flood it sends
    without end until the connection fails, counting the bytes in `sent`; with silent it accepts and
    never reads or answers. A TLS backend records what each connection showed in `seen` (server
    name, client certificate, ALPN protocol, version)."""

    def __init__(self, handler=None, context=None, greeting=None, hang_up=False, flood=False, silent=False,
                 family=socket.AF_INET, host="127.0.0.1"):
        self.handler, self.context = handler, context
        self.greeting, self.hang_up, self.flood, self.silent = greeting, hang_up, flood, silent
        self.accepted = self.sent = 0
        self.seen, self.errors, self.held, self.threads = [], [], [], []
        self._sni_names = {}
        if context is not None:
            context.sni_callback = self._sni
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _sni(self, sslsock, name, ctx):
        self._sni_names[id(sslsock)] = name

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.silent:
                self.held.append(conn)
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            # Listed before it runs, so that join() cannot miss a handler that has already begun.
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            if self.context is not None:
                conn.settimeout(10)
                conn = self.context.wrap_socket(conn, server_side=True)
                self.seen.append({"sni": self._sni_names.get(id(conn)), "cert": conn.getpeercert(binary_form=True),
                                  "alpn": conn.selected_alpn_protocol(), "version": conn.version()})
            if self.handler is not None:
                self.handler(conn)
                return
            if self.greeting:
                conn.sendall(self.greeting)
            if self.flood:
                chunk = b"x" * (256 << 10)
                while True:
                    conn.sendall(chunk)
                    self.sent += len(chunk)
            if self.hang_up:
                return
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError as e:  # ssl.SSLError included
            self.errors.append(e)
        finally:
            with contextlib.suppress(OSError):
                conn.close()

    def join(self, timeout=30):
        for t in list(self.threads):
            t.join(timeout)

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for c in self.held:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FullBacklogListener:
    """A listener that never accepts, its accept queue filled, so further connects get no answer."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


class SServer:
    """openssl s_server as a backend in its line-reversing mode ("ping\n" comes back "gnip\n")."""

    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen(["openssl", "s_server", "-rev", "-accept", f"127.0.0.1:{self.port}", *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("s_server did not start")
            time.sleep(0.02)

    def stop(self):
        """Ends it (once) and returns what it printed."""
        if not hasattr(self, "output"):
            if self.proc.poll() is None:
                self.proc.terminate()
            self.output = self.proc.communicate(timeout=10)[0].decode(errors="replace")
        return self.output


# ---- TLS clients ---------------------------------------------------------------------------------

def server_context(cert, key, client_ca=None, require_cert=False, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if require_cert else ssl.CERT_OPTIONAL
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def client_context(ca=None, cert=None, key=None, min_version=None, max_version=None, ciphers=None,
                   alpn=None, verify=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(ca)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(cert, key)
    if min_version:
        ctx.minimum_version = min_version
    if max_version:
        ctx.maximum_version = max_version
    if ciphers:
        ctx.set_ciphers(ciphers)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def strict_eof(ctx):
    """Python may tell OpenSSL to take a TCP end without close-notify for a clean end; the close tests
    need to tell the two apart."""
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


def stalled_reader(port, ca_cert):
    """A TLS client whose small receive buffer fills at once, so that the tunnel's writes to it block
    for as long as it does not read."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    return strict_eof(client_context(ca_cert)).wrap_socket(raw, server_hostname="localhost",
                                                           suppress_ragged_eofs=False)


def echo_over_tls(port, ctx, server_hostname="localhost", payload=b"ping", timeout=5):
    """Connects, exchanges one message and returns (reply, tls socket facts); the reply is None when
    the handshake or the first exchange failed."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_hostname) as t:
                facts = {"version": t.version(), "alpn": t.selected_alpn_protocol(),
                         "cert": t.getpeercert(binary_form=True), "cipher": t.cipher()}
                t.sendall(payload)
                got = recv_exactly(t, len(payload))
                facts["session"] = t.session
                return (got or None), facts
    except OSError as e:  # ssl.SSLError included
        return None, {"error": e}


def s_client(port, *args, stdin=b"", timeout=10):
    """Runs openssl s_client against the port; returns (connected, output text)."""
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                        *args], input=stdin, capture_output=True, timeout=timeout)
    out = (p.stdout + p.stderr).decode(errors="replace")
    return p.returncode == 0 and "Cipher is (NONE)" not in out and "CONNECTED" in out, out


def tls_records(port, ctx, want_bytes, server_hostname="localhost", timeout=10):
    """Performs a handshake through memory BIOs so that every record from the server is seen, then
    reads until want_bytes of application data arrived. Returns the plaintext length carried by
    each application-data record after the handshake, in arrival order (TLS 1.3: record length less
    the content-type byte and the 16-byte tag)."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=server_hostname)
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    pending = b""
    sizes = []
    handshake_done = False

    def pump():
        nonlocal pending
        data = sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        pending += data
        # Feed only whole records, noting their lengths.
        while len(pending) >= 5:
            ctype, _, length = struct.unpack("!BHH", pending[:5])
            if len(pending) < 5 + length:
                break
            if handshake_done and ctype == 23:
                sizes.append(length - 17)
            incoming.write(pending[:5 + length])
            pending = pending[5 + length:]

    try:
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                pump()
        sock.sendall(outgoing.read())
        handshake_done = True
        sizes.clear()
        got = 0
        while got < want_bytes:
            try:
                got += len(obj.read(65536))
            except ssl.SSLWantReadError:
                pump()
        return sizes
    finally:
        sock.close()


# ---- running the program -------------------------------------------------------------------------

def run(binary, *args, timeout=20, **kwargs):
    """Runs the program to its end and returns the completed process (bytes)."""
    return subprocess.run([str(binary), *map(str, args)], capture_output=True, timeout=timeout,
                          stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)


def as_user(uid, gid, groups=None):
    """A setpriv prefix that runs a command under other ids, with the given supplementary groups."""
    if SETPRIV is None:
        pytest.skip("setpriv is not installed")
    group_opt = ["--clear-groups"] if not groups else ["--groups", ",".join(str(g) for g in groups)]
    return [SETPRIV, f"--reuid={uid}", f"--regid={gid}", *group_opt, "--"]


_PID_LINE = re.compile(rb"Vextrolan PID: (?:\x1b\[0m\x1b\[38;5;13m)?(\d+)")


class Daemon:
    """One run of the program, with standard output and error in anonymous files: nothing it writes
    can block on a full pipe, and a background copy keeps writing to the same files.

    A foreground run is the daemon itself: started() waits for the success line (and the listeners),
    stop() signals it by pid. A launch in the default mode runs its parent to the end (finish()) and
    follows the background copy by the pid it prints (copy_pid(); shown_pid() only reads that line).
    close() ends whatever still runs.
    stdin may be bytes, handed over through a pipe that then ends, or a descriptor. journal_stream
    sets JOURNAL_STREAM: True names the run's own standard-error file (as a journal's stream would),
    a text is given as it is."""

    def __init__(self, argv, *, stdin=None, env=None, cwd=None, executable=None, pass_fds=(), preexec_fn=None,
                 journal_stream=None):
        self._out, self._err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        if journal_stream is not None:
            if journal_stream is True:
                st = os.fstat(self._err.fileno())
                journal_stream = f"{st.st_dev}:{st.st_ino}"
            env = {**(os.environ if env is None else env), "JOURNAL_STREAM": journal_stream}
        self.copy = None
        self.success = SUCCESS
        pipe = None
        if isinstance(stdin, bytes):
            pipe, w = os.pipe()
            os.write(w, stdin)
            os.close(w)
            stdin = pipe
        try:
            self.proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL if stdin is None else stdin,
                                         stdout=self._out, stderr=self._err, env=env, cwd=cwd,
                                         executable=executable, pass_fds=pass_fds, preexec_fn=preexec_fn)
        finally:
            if pipe is not None:
                os.close(pipe)

    @classmethod
    def foreground(cls, binary, config, *extra, mono=True, **kw):
        d = cls([binary, "--foreground", *(["--mono"] if mono else []), "--config", config, *extra], **kw)
        if not mono:
            d.success = b"Start successfully.\x1b[0m\n"
        return d

    @staticmethod
    def _read(f):
        # pread leaves the shared file offset alone, which the program's writes go on from.
        return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)

    @property
    def stdout(self):
        return self._kept[0] if self._out.closed else self._read(self._out)

    @property
    def stderr(self):
        return self._kept[1] if self._err.closed else self._read(self._err)

    @property
    def returncode(self):
        return self.proc.returncode

    def _gone(self):
        return self.proc.poll() is not None and (self.copy is None or not alive(self.copy))

    def wait_for(self, needle, timeout=10, stream="stderr"):
        """Waits until the needle shows in the stream; gives up early once nothing runs that could write it."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout
        while needle not in getattr(self, stream):
            if time.monotonic() > deadline or self._gone():
                if needle in getattr(self, stream):
                    break
                raise AssertionError(f"did not see {needle!r}; stdout {self.stdout!r}, stderr {self.stderr!r}")
            time.sleep(0.02)
        return getattr(self, stream)

    def started(self, timeout=10, ports=()):
        self.wait_for(self.success, timeout)
        try:
            wait_listening(*ports, timeout=timeout, proc=self.proc)
        except AssertionError:
            raise AssertionError(f"listeners {ports} did not open; stderr: {self.stderr!r}") from None
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the process by pid (unless it has ended) and returns its exit status."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        return self.proc.wait(timeout)

    def finish(self, timeout=20):
        """Waits for the process to end on its own and returns its exit status."""
        return self.proc.wait(timeout)

    def shown_pid(self, timeout=10):
        """The pid the PID line (--show-pid) names: the background copy's in a launch, the daemon's own
        in a foreground run."""
        deadline = time.monotonic() + timeout
        while (m := _PID_LINE.search(self.stdout)) is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"no PID line; stdout {self.stdout!r}, stderr {self.stderr!r}")
            time.sleep(0.05)
        return int(m.group(1))

    def copy_pid(self, timeout=10):
        """The pid of the background copy, from the PID line; the copy is stopped by close()."""
        self.copy = self.shown_pid(timeout)
        return self.copy

    def stop_copy(self):
        if self.copy is not None:
            stop_copy(self.copy)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stop_copy()
        if not self._out.closed:
            # What was written stays readable once the files are gone.
            self._kept = (self.stdout, self.stderr)
            self._out.close()
            self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Sandbox:
    """A scratch folder under /tmp that an unprivileged user such as nobody can reach, wherever the
    repository sits: a copy of the binary (bin/vextrolan), a home, a working directory, a temporary
    directory open to all and a folder of stand-in commands. Removed with everything in it."""

    def __init__(self, binary):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-", dir="/tmp"))
        self.root.chmod(0o755)
        self.bin, self.stubs, self.home, self.work = (self.mkdir(d) for d in ("bin", "stubs", "home", "work"))
        self.tmp = self.mkdir("tmp")
        self.tmp.chmod(0o1777)
        self.exe = self.bin / "vextrolan"
        shutil.copy2(binary, self.exe)
        self.exe.chmod(0o755)

    def mkdir(self, rel):
        path = self.root / rel
        path.mkdir(parents=True, exist_ok=True)
        path.chmod(0o755)
        return path

    def write(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        path.chmod(0o644)
        return path

    def config(self, config, name="config.json"):
        return self.write(name, json.dumps(config, indent=2))

    def launch(self, config, runs, port):
        """Launches the program on the configuration (--show-pid) and waits for its background copy to
        listen on the port; returns the launch's run (added to runs) and the copy's pid."""
        r = Daemon([self.exe, "--show-pid", "--mono", "--config", config], env=self.env(), cwd=self.root)
        runs.append(r)
        assert r.finish() == 0, r.stderr
        pid = r.copy_pid()
        wait_listening(port)
        return r, pid

    def stub(self, name, body):
        """A stand-in command; only the shell's builtins are available to its body."""
        path = self.stubs / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return path

    def env(self, **overrides):
        """The environment of a launch: the usual PATH, the sandbox's home and temporary directory;
        an override of None leaves that variable out."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home), "TMPDIR": str(self.tmp)}
        env.update(overrides)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, *args, home=None, argv0=None, user=None, cwd=None):
        """Runs the copy to its end for the configuration search: only the stand-ins on PATH, HOME as
        given (unset by default), the working directory `work`; as another user (by name) with user."""
        env = {"PATH": str(self.stubs)}
        if home is not None:
            env["HOME"] = str(home)
        cmd = [str(argv0 or self.exe), *args]
        if user is not None:
            entry = pwd.getpwnam(user)
            cmd = [*as_user(entry.pw_uid, entry.pw_gid), str(self.exe), *args]
            argv0 = None
        return subprocess.run(cmd, executable=None if argv0 is None else str(self.exe), env=env,
                              cwd=str(cwd or self.work), capture_output=True, stdin=subprocess.DEVNULL, timeout=20)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

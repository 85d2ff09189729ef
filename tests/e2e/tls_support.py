"""TLS peers for the end-to-end suites: a PKI with an intermediate CA, echo backends (plain and TLS)
that record what they saw, clients built on Python's ssl module and the openssl command, and a
client that reads raw TLS records to see how the daemon sizes them."""
import contextlib
import pathlib
import socket
import ssl
import struct
import subprocess
import threading
import time

from relay_support import recv_exactly
from support import Daemon, Pki, free_port, listening, openssl, write_config


class TlsPki(Pki):
    """The Pki of support.py plus an intermediate CA, a second root and the certificates the TLS
    tests need, made once per session."""

    def __init__(self, folder):
        super().__init__(folder)
        d = self.dir
        # Intermediate CA signed by the root.
        self.int_key, self.int_cert = self.path("int.key"), self.path("int.pem")
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.int_key)
        openssl("req", "-new", "-key", self.int_key, "-out", self.path("int.csr"), "-subj", "/CN=Test Intermediate")
        (d / "int.ext").write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        openssl("x509", "-req", "-in", self.path("int.csr"), "-CA", self.ca_cert, "-CAkey", self.ca_key,
                "-CAcreateserial", "-out", self.int_cert, "-days", "2", "-extfile", self.path("int.ext"))
        # A second, untrusted root.
        self.other_key, self.other_cert = self.path("other.key"), self.path("other.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.other_key, "-out", self.other_cert, "-days", "2", "-subj", "/CN=Other CA")

        self.server = self.issue("server", "localhost")
        self.server_rsa = self.issue("server_rsa", "localhost", key_type="rsa")
        self.a_test = self.issue("a_test", "a.test", sans=("DNS:a.test",))
        self.b_test = self.issue("b_test", "b.test", sans=("DNS:b.test",))
        self.server_untrusted = self.issue("server_other", "localhost", ca_cert=self.other_cert, ca_key=self.other_key)
        self.server_via_int = self.issue("server_int", "localhost", ca_cert=self.int_cert, ca_key=self.int_key)
        self.client = self.issue("client", "client", sans=None, client=True)
        self.client_untrusted = self.issue("client_other", "client other", sans=None, client=True,
                                           ca_cert=self.other_cert, ca_key=self.other_key)
        self.client_via_int = self.issue("client_int", "client int", sans=None, client=True,
                                         ca_cert=self.int_cert, ca_key=self.int_key)
        # Chains (leaf then intermediate) as certificate files.
        self.server_chain = self.bundle("server_chain.pem", self.server_via_int[0], self.int_cert)
        self.client_chain = self.bundle("client_chain.pem", self.client_via_int[0], self.int_cert)
        self.client_with_root = self.bundle("client_with_root.pem", self.client[0], self.ca_cert)
        # A server that appends an unrelated certificate beyond its chain.
        self.server_chain_extra = self.bundle("server_chain_extra.pem", self.server_via_int[0], self.int_cert,
                                              self.other_cert)
        # An untrusted client leaf followed by a copy of the trusted intermediate.
        self.client_rogue_chain = self.bundle("client_rogue.pem", self.client_untrusted[0], self.int_cert)

    def bundle(self, name, *files):
        path = self.dir / name
        path.write_text("".join(pathlib.Path(f).read_text() for f in files))
        return str(path)


def der_of(pem_file):
    return ssl.PEM_cert_to_DER_cert(pathlib.Path(pem_file).read_text().split("-----END CERTIFICATE-----")[0] +
                                    "-----END CERTIFICATE-----\n")


class Backend:
    """An echo server on loopback, plain or TLS, run in threads; remembers what each connection
    showed (server name, client certificate, ALPN protocol). With greeting set it first sends
    those bytes (and with hang_up closes right after); with silent set it accepts and never reads or answers;
    with flood set it sends without end until the connection fails, counting the bytes in `sent`."""

    def __init__(self, context=None, greeting=None, silent=False, hang_up=False, flood=False):
        self.context = context
        self.hang_up = hang_up
        self.greeting = greeting
        self.silent = silent
        self.flood = flood
        self.sent = 0
        self.seen = []
        self.errors = []
        self.held = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        if context is not None:
            context.sni_callback = self._sni
        self._sni_names = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def _sni(self, sslsock, name, ctx):
        self._sni_names[id(sslsock)] = name

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.silent:
                self.held.append(conn)
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.context is not None:
                conn.settimeout(10)
                conn = self.context.wrap_socket(conn, server_side=True)
                self.seen.append({"sni": self._sni_names.get(id(conn)),
                                  "cert": conn.getpeercert(binary_form=True),
                                  "alpn": conn.selected_alpn_protocol(),
                                  "version": conn.version()})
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
        except (OSError, ssl.SSLError) as e:
            self.errors.append(e)
        finally:
            with contextlib.suppress(OSError):
                conn.close()

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def server_context(cert, key, client_ca=None, require_cert=False, alpn=None, chain=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain or cert, key)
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
    except (OSError, ssl.SSLError) as e:
        return None, {"error": e}


def echo_plain(port, payload=b"ping", timeout=5):
    """One exchange through a plain listener; None when the connection ends first."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        try:
            while len(got) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        return got or None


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
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return out.decode(errors="replace")


class Tunnels:
    """Starts the daemon on a configuration of tunnels, waits until every listener is open, and
    stops the daemon at the end."""

    def __init__(self, binary, folder, tunnels):
        self.path = write_config(pathlib.Path(folder) / "config.json", {"tunnels": tunnels})
        self.ports = [t["listen"]["port"] for t in tunnels]
        self.daemon = Daemon(binary, self.path)

    def __enter__(self):
        self.daemon.__enter__()
        self.daemon.started()
        deadline = time.monotonic() + 10
        while not all(listening(p) for p in self.ports):
            if time.monotonic() > deadline or self.daemon.proc.poll() is not None:
                raise AssertionError(f"listeners did not open; stderr: {self.daemon.stderr!r}")
            time.sleep(0.02)
        return self.daemon

    def __exit__(self, *exc):
        self.daemon.stop()
        self.daemon.__exit__(*exc)


def listen(port, certs, **extra):
    entry = {"address": "127.0.0.1", "port": port,
             "certs": [{"cert": c, "key": k} for c, k in certs]}
    entry.update(extra)
    return entry


def connect(port, **extra):
    entry = {"address": "127.0.0.1", "port": port, "timeout": 5}
    entry.update(extra)
    return entry


__all__ = ["TlsPki", "Backend", "Tunnels", "server_context", "client_context", "echo_over_tls", "echo_plain",
           "s_client", "tls_records", "listen", "connect", "der_of", "free_port", "listening", "SServer"]

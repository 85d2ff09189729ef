"""Helpers shared by the end-to-end suites: free ports, config files, the daemon in the foreground,
and a throwaway PKI made with the openssl command."""
import base64
import hashlib
import json
import os
import pathlib
import selectors
import signal
import socket
import subprocess
import time


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _listen_sockets():
    """(port, socket inode) of every TCP socket in LISTEN state, from /proc, so that no connection is made."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A":
                yield int(fields[1].rsplit(":", 1)[1], 16), fields[9]


def listening(port):
    """Whether some socket listens on the TCP port."""
    return any(p == port for p, _ in _listen_sockets())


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


def wait_listening(*ports, timeout=10):
    """Waits until every port listens: the success line comes before the listeners are open."""
    deadline = time.monotonic() + timeout
    while not all(listening(p) for p in ports):
        if time.monotonic() > deadline:
            raise AssertionError(f"ports {ports} never listened")
        time.sleep(0.02)


def write_config(path, config):
    path = pathlib.Path(path)
    path.write_text(json.dumps(config, indent=2))
    return path


class Daemon:
    """The program started in the foreground; waits for the success line and stops by pid."""

    def __init__(self, binary, config_path, *extra, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([str(binary), "--foreground", "--mono", "--config", str(config_path), *extra],
                                     stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=cwd)
        self.stderr = b""
        self.stdout = b""

    def _read_available(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stderr, selectors.EVENT_READ, "err")
        sel.register(self.proc.stdout, selectors.EVENT_READ, "out")
        got = False
        for key, _ in sel.select(timeout):
            data = os.read(key.fileobj.fileno(), 65536)
            if data:
                got = True
                if key.data == "err":
                    self.stderr += data
                else:
                    self.stdout += data
        sel.close()
        return got

    def wait_for_stderr(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        if isinstance(needle, str):
            needle = needle.encode()
        while needle not in self.stderr:
            left = deadline - time.monotonic()
            if left <= 0 or (self.proc.poll() is not None and not self._read_available(0)):
                raise AssertionError(f"did not see {needle!r}; stderr so far: {self.stderr!r}")
            self._read_available(min(left, 0.2))
        return self.stderr

    def started(self, timeout=10):
        self.wait_for_stderr(b"SUCCESS: Start successfully.\n", timeout)
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout += out
        self.stderr += err
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, capture_output=True)


LEGACY = ["-provider", "legacy", "-provider", "default"]
KEY_LENGTHS = {"AES-128-CBC": 16, "AES-192-CBC": 24, "AES-256-CBC": 32, "DES-CBC": 8, "DES-EDE3-CBC": 24}


def filler_passes(pem_file, passphrase):
    """Whether decrypting the legacy-encrypted key with this pass phrase ends in a well-formed block
    filler, the only check the format allows."""
    lines = pathlib.Path(pem_file).read_text().splitlines()
    cipher, iv_hex = next(l for l in lines if l.startswith("DEK-Info: "))[10:].split(",")
    body = base64.b64decode("".join(l for l in lines[1:-1] if l and ":" not in l))
    iv = bytes.fromhex(iv_hex)
    # The format's key derivation: MD5 rounds over the pass phrase and the IV's first 8 bytes.
    block, key = b"", b""
    while len(key) < KEY_LENGTHS[cipher]:
        block = hashlib.md5(block + passphrase.encode() + iv[:8]).digest()
        key += block
    plain = subprocess.run(["openssl", "enc", "-d", "-" + cipher.lower(), "-K", key[:KEY_LENGTHS[cipher]].hex(),
                            "-iv", iv_hex, "-nopad", *(LEGACY if cipher == "DES-CBC" else [])],
                           input=body, check=True, capture_output=True).stdout
    n = plain[-1]
    return 1 <= n <= len(iv) and plain.endswith(bytes([n]) * n)


def encrypt_key(kind, key, out, passphrase, wrong, *options):
    """Writes the key encrypted under passphrase in the legacy PEM form (`openssl kind`, with options
    naming the cipher). About one encryption in 256 lets a given wrong pass phrase through the filler
    check, and the garbled key then fails to parse instead of asking again; the encryption is redone
    until every pass phrase in `wrong` (the empty one included) fails the check, so that the tests
    see the same prompts on every run."""
    for _ in range(50):
        openssl(kind, "-in", key, *options, "-passout", "pass:" + passphrase, "-out", out)
        if not any(filler_passes(out, w) for w in {"", *wrong}):
            return out
    raise AssertionError("no encryption rejected the wrong pass phrases")


class Pki:
    """A CA with server and client certificates signed by it, all written into one folder."""

    def __init__(self, folder):
        self.dir = pathlib.Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca_key, self.ca_cert = self.path("ca.key"), self.path("ca.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "2", "-subj", "/CN=Test CA")

    def path(self, name):
        return str(self.dir / name)

    def issue(self, name, cn, sans=("DNS:localhost", "IP:127.0.0.1", "IP:::1"), client=False,
              ca_cert=None, ca_key=None, key_type="ec"):
        """Writes <name>.pem and <name>.key; returns their paths."""
        key, csr, cert, ext = (self.path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        if key_type == "rsa":
            openssl("genrsa", "-out", key, "2048")
        else:
            openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
        openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn)
        usage = "clientAuth" if client else "serverAuth"
        lines = [f"extendedKeyUsage={usage}", "basicConstraints=CA:FALSE"]
        if sans:
            lines.append("subjectAltName=" + ",".join(sans))
        pathlib.Path(ext).write_text("\n".join(lines) + "\n")
        openssl("x509", "-req", "-in", csr, "-CA", ca_cert or self.ca_cert, "-CAkey", ca_key or self.ca_key,
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

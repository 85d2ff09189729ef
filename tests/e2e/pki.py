"""A throwaway PKI made with the openssl command. One is made per run (the `pki` fixture); every
certificate, chain and encrypted key is made the first time a test asks for it and then kept."""
import base64
import functools
import hashlib
import pathlib
import secrets
import ssl
import subprocess

LOCAL_NAMES = ("DNS:localhost", "IP:127.0.0.1", "IP:::1")
LEGACY = ["-provider", "legacy", "-provider", "default"]
KEY_LENGTHS = {"AES-128-CBC": 16, "AES-192-CBC": 24, "AES-256-CBC": 32, "DES-CBC": 8, "DES-EDE3-CBC": 24}
# How each cipher is asked of `openssl ec` / `openssl rsa` so that the legacy PEM form comes out.
CIPHER_OPTIONS = {"aes256": ["-aes256"], "des": ["-des", "-traditional", *LEGACY]}


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *map(str, args)], check=True, cwd=cwd, capture_output=True)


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


def der_of(pem_file):
    """The DER form of the first certificate in the file."""
    text = pathlib.Path(pem_file).read_text().split("-----END CERTIFICATE-----")[0]
    return ssl.PEM_cert_to_DER_cert(text + "-----END CERTIFICATE-----\n")


class Pki:
    """A root CA ("Test CA") in one folder, and what the tests issue from it. Pairs are (cert, key)
    path tuples."""

    def __init__(self, folder):
        self.dir = pathlib.Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca_key, self.ca_cert = self.path("ca.key"), self.path("ca.pem")
        self._root("ca", "Test CA")
        self._issued = {}
        self._key_kind = {}
        self._encrypted = {}

    def path(self, name):
        return str(self.dir / name)

    def _root(self, name, cn):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".pem"), "-days", "2",
                "-subj", "/CN=" + cn)
        return self.path(name + ".pem"), self.path(name + ".key")

    def issue(self, name, cn, sans=LOCAL_NAMES, client=False, issuer=None, key_type="ec", bits=2048, days=2,
              digest=None, not_before=None, not_after=None, ca=False):
        """Writes <name>.pem and <name>.key signed by issuer (a pair; the root by default), with the
        common name cn (any text, taken as UTF-8), and returns their paths; asked again for the same name, returns the same files. bits sizes an RSA key (a
        small one for a weak key); days=-1 makes a certificate that has already expired; digest names
        the hash the issuer signs with ("sha1" for a weak signature; openssl's default otherwise).
        not_before and not_after (YYYYMMDDHHMMSSZ, UTC) set the dates to the second instead of days,
        for an end such as ten days and an hour from now, or a fixed one in the past. ca makes it a CA
        certificate instead of a server or client one."""
        if name in self._issued:
            return self._issued[name]
        key, csr, cert, ext = (self.path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        if key_type == "rsa":
            openssl("genrsa", "-out", key, bits)
        else:
            openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
        openssl("req", "-new", "-key", key, "-out", csr, "-utf8", "-subj", "/CN=" + cn)
        if ca:
            lines = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        else:
            lines = [f"extendedKeyUsage={'clientAuth' if client else 'serverAuth'}", "basicConstraints=CA:FALSE"]
        if sans:
            lines.append("subjectAltName=" + ",".join(sans))
        pathlib.Path(ext).write_text("\n".join(lines) + "\n")
        ca_cert, ca_key = issuer or (self.ca_cert, self.ca_key)
        if not_before is None and not_after is None:
            openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                    "-days", days, "-extfile", ext, *(["-" + digest] if digest else []))
        else:
            # `openssl x509 -req` cannot set the dates; `openssl ca` with a throwaway database can.
            db = self.dir / ("ca-" + name)
            db.mkdir()
            (db / "index.txt").write_text("")
            (db / "serial").write_text(f"{secrets.randbits(63) | 1 << 62:016X}\n")
            (db / "ca.cnf").write_text(f"[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                                       f"serial=serial\ndefault_md={digest or 'sha256'}\npolicy=p\n"
                                       "unique_subject=no\n[p]\ncommonName=supplied\n")
            dates = [*(["-startdate", not_before] if not_before else []),
                     *(["-enddate", not_after] if not_after else ["-days", days])]
            openssl("ca", "-batch", "-config", "ca.cnf", "-cert", ca_cert, "-keyfile", ca_key, "-in", csr, *dates,
                    "-extfile", ext, "-notext", "-out", cert, cwd=db)
        self._issued[name] = (cert, key)
        self._key_kind[key] = key_type
        return cert, key

    def bundle(self, name, *files):
        """One file holding the given certificate files in order (a chain, or a CA list)."""
        path = self.dir / name
        path.write_text("".join(pathlib.Path(f).read_text() for f in files))
        return str(path)

    def encrypted_key(self, key, passphrase, wrong=(), cipher="aes256"):
        """The key encrypted under passphrase in the legacy PEM form. About one encryption in 256 lets
        a given wrong pass phrase through the filler check, and the garbled key then fails to parse
        instead of asking again; the encryption is redone until every pass phrase in `wrong` (the
        empty one included) fails the check, so that the tests see the same prompts on every run."""
        wrong = frozenset({"", *wrong})
        cached = (key, passphrase, wrong, cipher)
        if cached in self._encrypted:
            return self._encrypted[cached]
        out = self.path(f"{pathlib.Path(key).stem}-{cipher}-{len(self._encrypted)}.key")
        for _ in range(50):
            openssl(self._key_kind.get(key, "ec"), "-in", key, *CIPHER_OPTIONS[cipher], "-passout",
                    "pass:" + passphrase, "-out", out)
            assert "DEK-Info: " in pathlib.Path(out).read_text(), "not the legacy PEM form"
            if not any(filler_passes(out, w) for w in wrong):
                self._encrypted[cached] = out
                return out
        raise AssertionError("no encryption rejected the wrong pass phrases")

    # ---- the certificates the suites share ----

    @functools.cached_property
    def intermediate(self):
        """An intermediate CA signed by the root."""
        key, csr, cert, ext = (self.path("int" + s) for s in (".key", ".csr", ".pem", ".ext"))
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
        openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=Test Intermediate")
        pathlib.Path(ext).write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

    @functools.cached_property
    def other_ca(self):
        """A second root ("Other CA") that nothing trusts by default."""
        return self._root("other", "Other CA")

    @property
    def int_cert(self):
        return self.intermediate[0]

    @property
    def other_cert(self):
        return self.other_ca[0]

    @property
    def server(self):
        return self.issue("server", "localhost")

    @property
    def server_rsa(self):
        return self.issue("server_rsa", "localhost", key_type="rsa")

    @property
    def a_test(self):
        return self.issue("a_test", "a.test", sans=("DNS:a.test",))

    @property
    def b_test(self):
        return self.issue("b_test", "b.test", sans=("DNS:b.test",))

    @property
    def server_untrusted(self):
        return self.issue("server_other", "localhost", issuer=self.other_ca)

    @property
    def server_via_int(self):
        return self.issue("server_int", "localhost", issuer=self.intermediate)

    # Certificates signed by the root that the TLS library refuses at its default security level: a
    # 1024-bit RSA key, or a SHA-1 signature.
    @property
    def server_rsa1024(self):
        return self.issue("server_rsa1024", "localhost", key_type="rsa", bits=1024)

    @property
    def server_sha1(self):
        return self.issue("server_sha1", "localhost", digest="sha1")

    @property
    def client_rsa1024(self):
        return self.issue("client_rsa1024", "weak client", sans=None, client=True, key_type="rsa", bits=1024)

    @property
    def client_sha1(self):
        return self.issue("client_sha1", "sha1 client", sans=None, client=True, digest="sha1")

    @property
    def client(self):
        return self.issue("client", "client", sans=None, client=True)

    @property
    def client_untrusted(self):
        return self.issue("client_other", "client other", sans=None, client=True, issuer=self.other_ca)

    @property
    def client_via_int(self):
        return self.issue("client_int", "client int", sans=None, client=True, issuer=self.intermediate)

    # Outside their dates, which are fixed so that messages can name them: expired in 2020, or valid
    # only from 2090 on. Servers for localhost, and CAs signed by the root.
    EXPIRED = {"not_before": "20200101000000Z", "not_after": "20200201000000Z"}
    NOT_YET_VALID = {"not_before": "20900101000000Z", "not_after": "20910101000000Z"}

    @property
    def server_expired(self):
        return self.issue("server_expired", "Expired Server", **self.EXPIRED)

    @property
    def server_not_yet_valid(self):
        return self.issue("server_not_yet_valid", "Future Server", **self.NOT_YET_VALID)

    @property
    def ca_expired(self):
        return self.issue("ca_expired", "Expired CA", sans=None, ca=True, **self.EXPIRED)

    @property
    def ca_not_yet_valid(self):
        return self.issue("ca_not_yet_valid", "Future CA", sans=None, ca=True, **self.NOT_YET_VALID)

    # Chains as certificate files: the leaf first.
    @functools.cached_property
    def server_chain(self):
        return self.bundle("server_chain.pem", self.server_via_int[0], self.int_cert)

    @functools.cached_property
    def client_chain(self):
        return self.bundle("client_chain.pem", self.client_via_int[0], self.int_cert)

    @functools.cached_property
    def client_with_root(self):
        return self.bundle("client_with_root.pem", self.client[0], self.ca_cert)

    @functools.cached_property
    def server_chain_extra(self):
        """A server chain with an unrelated certificate appended beyond it."""
        return self.bundle("server_chain_extra.pem", self.server_via_int[0], self.int_cert, self.other_cert)

    @functools.cached_property
    def client_rogue_chain(self):
        """An untrusted client leaf followed by a copy of the trusted intermediate."""
        return self.bundle("client_rogue.pem", self.client_untrusted[0], self.int_cert)

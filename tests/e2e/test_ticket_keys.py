"""Session-ticket keys read from a file: instances that read the same keys resume each other's
tickets, a rotated file still opens the old key's tickets and seals new ones with the new key, a bad
file stops the start and a reload, a file open to others gets a warning, the background copy gets
the keys through the hand-over file, and a ticket is sealed as the record's layout says."""
import base64
import hashlib
import hmac
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import time

import pytest

from helpers import (NOBODY, Daemon, client_context, connect, free_port, listen, recv_exactly, run,
                     write_config)

ABORT = b"ABORTED: Failed read certiticate or private key files.\n"
RELOADED = b"SUCCESS: Configuration reloaded: "
NOT_RELOADED = b"WARNING: Failed to reload configuration: "
VERSIONS = pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2],
                                   ids=["tls1.3", "tls1.2"])
needs_root = pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None, reason="needs root and a nobody user")


def key_file(path, records, form="raw", mode=0o600):
    """Writes the 80-byte records raw, one after another, or as one base64 line each."""
    path = pathlib.Path(path)
    if form == "raw":
        path.write_bytes(b"".join(records))
    else:
        path.write_bytes(b"".join(base64.b64encode(r) + b"\n" for r in records))
    path.chmod(mode)
    return path


def new_key():
    return os.urandom(80)


def tunnel(port, pki, backend_port, keys=None, **extra):
    entry = listen(port, [pki.server], **extra)
    if keys is not None:
        entry["ticket-keys"] = str(keys)
    return {"listen": entry, "connect": connect(backend_port)}


def resume(port, ctx, session=None):
    """One exchange through the echo backend: (whether the session was resumed, the session now held)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as t:
            t.sendall(b"ping")
            assert recv_exactly(t, 4) == b"ping"
            return t.session_reused, t.session


def ticket_from(port, ctx):
    reused, session = resume(port, ctx)
    assert not reused and session.has_ticket
    return session


def resumes_on(port, ctx, session, tries=None):
    """Whether the session resumes on the port, asked often enough that every thread serves it once."""
    results = {resume(port, ctx, session)[0] for _ in range(tries or (os.cpu_count() or 1) + 2)}
    assert len(results) == 1, "some threads resumed the session and others did not"
    return results.pop()


def hang_up(d, timeout=10):
    before = d.stderr
    os.kill(d.proc.pid, signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while d.stderr.count(RELOADED) + d.stderr.count(NOT_RELOADED) == before.count(RELOADED) + before.count(NOT_RELOADED):
        assert time.monotonic() < deadline, d.stderr
        time.sleep(0.005)
    return d.stderr[len(before):]


def line_of(path, text):
    return next(n for n, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1) if text in line)


# ---- sharing and rotating keys -------------------------------------------------------------------

@VERSIONS
@pytest.mark.parametrize("forms", [("raw", "base64"), ("base64", "raw")], ids=["raw-then-base64", "base64-then-raw"])
def test_instances_reading_the_same_keys_resume_each_others_tickets(daemon, pki, echo, tmp_path, version, forms):
    """The same two keys, once raw and once as base64 lines: a ticket of either instance resumes on the
    other, and on neither an instance with other keys nor one with keys of its own process."""
    keys = [new_key(), new_key()]
    a, b, other, own = (free_port() for _ in range(4))
    daemon([tunnel(a, pki, echo.port, key_file(tmp_path / "a.keys", keys, forms[0])),
            tunnel(b, pki, echo.port, key_file(tmp_path / "b.keys", keys, forms[1]), address="localhost")])
    daemon([tunnel(other, pki, echo.port, key_file(tmp_path / "other.keys", [new_key()])),
            tunnel(own, pki, echo.port)])
    ctx = client_context(pki.ca_cert, max_version=version)
    from_a, from_b = ticket_from(a, ctx), ticket_from(b, ctx)
    assert resumes_on(b, ctx, from_a) and resumes_on(a, ctx, from_b)
    for port in (other, own):
        assert not resumes_on(port, ctx, from_a, tries=3)


@VERSIONS
def test_a_rotated_file_opens_old_tickets_and_seals_new_ones_with_the_new_key(daemon, pki, echo, tmp_path, version):
    """The running instance reads [new, old] on SIGHUP: a ticket of the old key still resumes, and the
    tickets it issues from then on, renewed ones too, resume where only the new key is known."""
    old, new = new_key(), new_key()
    keys, cfg, port, only_new, only_old = tmp_path / "t.keys", tmp_path / "c.json", free_port(), free_port(), free_port()
    key_file(keys, [old])
    write_config(cfg, {"tunnels": [tunnel(port, pki, echo.port, keys)]})
    d = daemon(cfg, ports=[port])
    daemon([tunnel(only_new, pki, echo.port, key_file(tmp_path / "new.keys", [new])),
            tunnel(only_old, pki, echo.port, key_file(tmp_path / "old.keys", [old]))])
    ctx = client_context(pki.ca_cert, max_version=version)
    before = ticket_from(port, ctx)
    assert not resumes_on(only_new, ctx, before, tries=2)

    key_file(keys, [new, old], "base64")
    assert hang_up(d) == RELOADED + b"0 tunnels added, 0 removed, 1 changed, 0 kept.\n"
    reused, renewed = resume(port, ctx, before)
    assert reused
    # The client got a new ticket on resuming, sealed with the first key.
    assert resumes_on(only_new, ctx, renewed) and not resumes_on(only_old, ctx, renewed, tries=2)
    fresh = ticket_from(port, ctx)
    assert resumes_on(only_new, ctx, fresh) and not resumes_on(only_old, ctx, fresh, tries=2)
    assert resumes_on(port, ctx, before)


@pytest.mark.parametrize("with_file", [True, False], ids=["ticket-keys", "own-keys"])
def test_every_tls13_resumption_hands_out_a_new_ticket(daemon, pki, echo, tmp_path, with_file):
    """A client that uses each ticket once resumes every time, with the file's keys as with the
    process's own: a TLS 1.3 resumption gets a new ticket."""
    port = free_port()
    daemon([tunnel(port, pki, echo.port, key_file(tmp_path / "t.keys", [new_key()]) if with_file else None)])
    ctx = client_context(pki.ca_cert, min_version=ssl.TLSVersion.TLSv1_3)
    session = ticket_from(port, ctx)
    for _ in range(4):
        reused, renewed = resume(port, ctx, session)
        assert reused and renewed.id != session.id
        session = renewed


@VERSIONS
@pytest.mark.parametrize("custom", ["sessionTicketsDisabled: true", "SessionTicketsDisabled: true"])
def test_tickets_disabled_issue_none_with_a_key_file(daemon, pki, echo, tmp_path, version, custom):
    port = free_port()
    daemon([tunnel(port, pki, echo.port, key_file(tmp_path / "t.keys", [new_key()]), custom=custom)])
    reused, session = resume(port, client_context(pki.ca_cert, max_version=version))
    assert not reused and not session.has_ticket


# ---- bad files -----------------------------------------------------------------------------------

BAD = ["missing", "empty", "short", "long", "short-line", "directory"]


def bad_file(folder, case):
    """A bad key file in the folder, with the error its loading gives."""
    path = folder / f"{case}.keys"
    if case == "missing":
        return path, f"open {path}: No such file or directory"
    if case == "directory":
        return folder, f"read {folder}: Is a directory"
    text, error = {
        "empty": (b"", "the file holds no key"),
        "short": (os.urandom(79), "the file is 79 bytes long, neither 80-byte keys nor their base64 lines"),
        "long": (new_key() + b"x", "the file is 81 bytes long, neither 80-byte keys nor their base64 lines"),
        "short-line": (base64.b64encode(new_key()) + b"\n" + base64.b64encode(os.urandom(48)) + b"\n",
                       "line 2 is not the base64 form of an 80-byte key"),
    }[case]
    path.write_bytes(text)
    path.chmod(0o600)
    return path, error


def load_failure(path, error):
    """The loading's words (without the error) for the file."""
    return b"Failed to %s ticket key file: %s" % (b"read" if error.startswith(("open ", "read ")) else b"load",
                                                  bytes(path))


@pytest.mark.parametrize("case", BAD)
def test_a_bad_file_stops_the_start(vextrolan, pki, echo, tmp_path, case):
    path, error = bad_file(tmp_path, case)
    cfg = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), pki, echo.port, path)]})
    with Daemon.foreground(vextrolan, cfg) as d:
        assert d.finish() == 2
    failure = b"WARNING: %s.\n         Error: %s.\n" % (load_failure(path, error), error.encode())
    assert d.stderr.endswith(failure + ABORT), d.stderr


@pytest.mark.parametrize("case", BAD)
def test_a_bad_file_fails_the_reload_and_changes_nothing(daemon, pki, echo, tmp_path, case):
    """The keys stay the ones read before: tickets issued before and after the failed reload resume
    where the old file is read."""
    good, bad = [new_key()], tmp_path / "bad"
    bad.mkdir()
    path, error = bad_file(bad, case)
    keys, cfg, port, peer = tmp_path / "t.keys", tmp_path / "c.json", free_port(), free_port()
    write_config(cfg, {"tunnels": [tunnel(port, pki, echo.port, key_file(keys, good))]})
    d = daemon(cfg, ports=[port])
    daemon([tunnel(peer, pki, echo.port, key_file(tmp_path / "peer.keys", good))])
    ctx = client_context(pki.ca_cert)
    before = ticket_from(port, ctx)

    write_config(cfg, {"tunnels": [tunnel(port, pki, echo.port, path)]})
    out = hang_up(d)
    place = b"%s:%d: " % (bytes(cfg), line_of(cfg, '"ticket-keys"'))
    text = place + load_failure(path, error) + b": " + error.encode()
    assert out == b"WARNING: " + text + b"\n" + NOT_RELOADED + text + b".\n", out
    assert resumes_on(port, ctx, before)
    assert resumes_on(peer, ctx, ticket_from(port, ctx))


def test_the_check_reports_a_bad_file_at_its_line(check_bin, pki, echo, tmp_path):
    path, error = bad_file(tmp_path, "long")
    cfg = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), pki, echo.port, path)]})
    p = run(check_bin, "--config", cfg)
    assert p.returncode == 1
    assert (f"{cfg}:{line_of(cfg, 'ticket-keys')}: error: Failed to load ticket key file: {path}: {error}\n"
            in p.stdout.decode()), p.stdout


# ---- the file's mode -----------------------------------------------------------------------------

@pytest.mark.parametrize("mode,warned", [(0o600, False), (0o400, False), (0o640, True), (0o604, True), (0o620, True)])
def test_a_file_open_to_group_or_others_is_warned_of(daemon, vextrolan, check_bin, pki, echo, tmp_path, mode, warned):
    keys = key_file(tmp_path / "t.keys", [new_key()], mode=mode)
    cfg = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), pki, echo.port, keys)]})
    warning = f"The ticket key file {keys} is open to group or others; whoever reads it can decrypt the session tickets."
    d = daemon(cfg)
    assert (f"WARNING: {warning}\n".encode() in d.stderr) == warned, d.stderr
    checked = run(check_bin, "--config", cfg).stdout.decode()
    assert (f"{cfg}:{line_of(cfg, 'ticket-keys')}: warning: {warning}\n" in checked) == warned, checked
    # A reload reads the file again, and warns again.
    assert (f"WARNING: {warning}\n".encode() in hang_up(d)) == warned


# ---- the display and the background copy ---------------------------------------------------------

def test_the_display_shows_the_file_name_and_no_key(vextrolan, pki, echo, tmp_path):
    keys = key_file(tmp_path / "t.keys", [new_key()], "base64")
    cfg = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), pki, echo.port, keys)]})
    out = run(vextrolan, "--showcfg", "--mono", "--config", cfg).stdout
    assert b'"ticket-keys": "%s"\n' % bytes(keys) in out and b"ticket-keys_data" not in out, out
    assert keys.read_bytes().strip() not in out


@needs_root
def test_the_copy_gets_the_keys_it_may_not_read_through_the_hand_over(sandbox, runs, daemon, pki, echo, tmp_path):
    """Launched by root as nobody, the copy cannot read the root-only key file, yet seals its tickets
    with its keys: they resume on an instance that reads the file."""
    keys = key_file(tmp_path / "t.keys", [new_key()])
    certs = [str(sandbox.write(f"certs/{pathlib.Path(p).name}", pathlib.Path(p).read_bytes())) for p in pki.server]
    port, peer = free_port(), free_port()
    cfg = sandbox.config({"tunnels": [{"listen": {**listen(port, [certs]), "ticket-keys": str(keys)},
                                       "connect": connect(echo.port)}], "user": "nobody"})
    pid = sandbox.launch(cfg, runs, port)[1]
    assert os.stat(f"/proc/{pid}").st_uid == NOBODY.pw_uid
    daemon([tunnel(peer, pki, echo.port, keys)])
    ctx = client_context(pki.ca_cert)
    assert resumes_on(peer, ctx, ticket_from(port, ctx))
    assert resumes_on(port, ctx, ticket_from(peer, ctx))


# ---- the layout of a record --------------------------------------------------------------------

def ticket_of(port):
    """The TLS 1.2 ticket the listener gives openssl s_client, as bytes."""
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                        "-tls1_2", "-sess_out", "/dev/stdout", "-quiet", "-no_ign_eof"],
                       input=b"", capture_output=True, timeout=10)
    text = subprocess.run(["openssl", "sess_id", "-noout", "-text"], input=p.stdout, capture_output=True,
                          timeout=10, check=True).stdout.decode()
    dump = text.split("TLS session ticket:\n", 1)[1]
    hex_bytes = []
    for line in dump.splitlines():
        if " - " not in line or not line.strip()[:4].isalnum():
            break
        hex_bytes += line.split(" - ", 1)[1][:48].replace("-", " ").split()
    return bytes.fromhex("".join(hex_bytes))


def test_tickets_are_sealed_as_the_record_lays_out_name_hmac_secret_and_aes_key(daemon, pki, echo, tmp_path):
    """The name, 16 bytes, then the HMAC-SHA256 secret and the AES-256 key, 32 bytes each, as other
    servers' 80-byte files have them: the ticket starts with the name and an IV, its MAC checks with
    the secret and its body decrypts with the key."""
    record, port = new_key(), free_port()
    daemon([tunnel(port, pki, echo.port, key_file(tmp_path / "t.keys", [record, new_key()]))])
    ticket = ticket_of(port)
    name, iv, body, mac = ticket[:16], ticket[16:32], ticket[32:-32], ticket[-32:]
    assert name == record[:16]
    assert hmac.new(record[16:48], ticket[:-32], hashlib.sha256).digest() == mac
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", record[48:].hex(), "-iv", iv.hex()],
                           input=body, capture_output=True, timeout=10)
    assert plain.returncode == 0 and plain.stdout[:1] == b"\x30", plain

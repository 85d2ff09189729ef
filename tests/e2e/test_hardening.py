"""Hardening of the process itself: output to a reader that went away, and what is left of the
configuration's secrets where other processes could find them."""
import ctypes
import json
import os
import pathlib
import secrets
import signal
import socket
import subprocess
import threading
import time

import pytest

from helpers import (NOBODY, Daemon, as_user, client_context, copies_using, echo_over_tls, free_port, plain_tunnel,
                     proc_status, run, stop_copy, wait_listening, write_config)

needs_root = pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None, reason="needs root and a nobody user")


def run_into_closed_pipes(binary, *args, cwd=None):
    """Runs the program with standard output and error on pipes whose reading ends are already closed,
    so every write it makes fails; returns its exit status."""
    ends = [os.pipe() for _ in range(2)]
    for r, _ in ends:
        os.close(r)
    try:
        proc = subprocess.run([str(binary), "--mono", *args], stdin=subprocess.DEVNULL, stdout=ends[0][1],
                              stderr=ends[1][1], cwd=cwd, timeout=20)
    finally:
        for _, w in ends:
            os.close(w)
    return proc.returncode


@pytest.mark.parametrize("args,status", [
    (["--version"], 0),
    (["--help"], 0),
    (["--showcfg", "--config", "cfg.json"], 0),
    (["--showcfg", "--config", "missing.json"], 3),
    (["--version", "--help"], 1),
])
def test_failed_console_writes_leave_the_exit_status_alone(vextrolan, tmp_path, args, status):
    write_config(tmp_path / "cfg.json", {"user": "nobody", "tunnels": []})
    assert run_into_closed_pipes(vextrolan, *args, cwd=tmp_path) == status


def test_home_lookup_without_path_finds_no_command(vextrolan, tmp_path):
    # With neither HOME nor PATH, getent and sh are not looked for anywhere else.
    p = run(vextrolan, "--showcfg", "--mono", env={}, cwd=tmp_path)
    assert (b"WARNING: Failed to fetch home path.\n"
            b"         Error: exec: \"sh\": executable file not found in $PATH.\n") in p.stderr


def test_copy_leaves_a_relative_config_in_the_temporary_directory(vextrolan, tmp_path):
    # The one tunnel's port is taken, so the copy ends by itself once it has dealt with the file.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    mine = write_config(tmp_path / "my.json", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                                            "connect": {"address": "127.0.0.1", "port": port}}]})
    with taken:
        p = run(vextrolan, "--daemon", "--mono", "--config", "my.json", cwd=tmp_path,
                env={"PATH": os.environ["PATH"], "TMPDIR": str(tmp_path)})
    assert p.returncode == 4, p.stderr
    assert b"ABORTED: No tunnels were activated.\n" in p.stderr
    assert mine.exists()


@needs_root
@pytest.mark.parametrize("inner", ["", "/inner"])
def test_no_hand_over_file_where_the_copy_could_not_reach_it(sandbox, runs, inner):
    # A folder of root's that nobody cannot search, as TMPDIR itself or on the way to it.
    private = sandbox.root / "private"
    private.mkdir(mode=0o700)
    tmpdir = pathlib.Path(str(private) + inner)
    if inner:
        tmpdir.mkdir()
        tmpdir.chmod(0o1777)
    cfg = sandbox.config(plain_tunnel(free_port(), free_port(), user="nobody"))
    r = Daemon([sandbox.exe, "--mono", "--config", cfg], env=sandbox.env(TMPDIR=str(tmpdir)), cwd=sandbox.root)
    runs.append(r)
    try:
        assert r.finish() == 4, r.stderr
        assert r.stderr == (b"ABORTED: Failed to create temporary file.\n"
                            b"         Error: search " + str(private).encode() +
                            b": permission denied for user id " + str(NOBODY.pw_uid).encode() + b".\n")
        assert list(tmpdir.iterdir()) == []
    finally:
        # A copy that did start prints no pid here; its command line names the hand-over file's folder.
        for pid in copies_using(sandbox.root):
            stop_copy(pid)


# Typed at the prompt as these bytes, which are not UTF-8; the str form carries them to openssl.
LATIN1_PASS = b"caf\xe9-Qx7"


@pytest.fixture(scope="module")
def latin1_pki(pki):
    cert, key = pki.server
    enc = pki.encrypted_key(key, os.fsdecode(LATIN1_PASS), cipher="aes256")
    # The same certificate behind a comment line in Latin-1, which PEM readers skip.
    noted = pathlib.Path(pki.path("server-latin1-noted.pem"))
    noted.write_bytes(b"Zertifikat f\xfcr localhost\n" + pathlib.Path(cert).read_bytes())
    return {"cert": cert, "key": key, "enc": enc, "noted": str(noted)}


@pytest.mark.parametrize("pair,answer,field", [
    ({"cert": "cert", "key": "enc"}, LATIN1_PASS + b"\n", b"tunnels[0].listen.certs[0].passphrase"),
    ({"cert": "noted", "key": "key"}, b"", b"tunnels[0].listen.certs[0].cert_pem"),
])
def test_secrets_the_hand_over_file_would_change_stop_the_launch(sandbox, runs, latin1_pki, pair, answer, field):
    certs = [{k: latin1_pki[v] for k, v in pair.items()}]
    cfg = sandbox.config({"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port(), "certs": certs},
                                       "connect": {"address": "127.0.0.1", "port": free_port()}}]})
    # The answer comes through a pipe; output goes to files, which a copy that did start keeps writing to.
    d = Daemon([sandbox.exe, "--mono", "--show-pid", "--config", cfg], stdin=answer, env=sandbox.env(),
               cwd=sandbox.root)
    runs.append(d)
    returncode = d.finish()
    if returncode == 0:
        # The copy started; it is not to outlive the test (close() stops it).
        d.copy_pid()
    stderr = d.stderr
    assert returncode == 4, stderr
    assert stderr.endswith(b"ABORTED: Failed to convert configuration.\n         Error: " + field +
                                b" is not valid UTF-8 and would be changed by the hand-over file.\n")
    assert [p.name for p in sandbox.tmp.iterdir()] == []


def test_a_foreground_run_keeps_working_with_a_pass_phrase_no_hand_over_could_carry(daemon, latin1_pki):
    d = daemon({"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": latin1_pki["cert"], "key": latin1_pki["enc"]}]},
         "connect": {"address": "127.0.0.1", "port": free_port()}}]}, stdin=LATIN1_PASS + b"\n")
    assert d.stop() == 0
    assert b"ABORTED" not in d.stderr


# Run as nobody, like any other process of the user the tunnels run as.
PROBE = """
import sys
for entry in ("environ", "mem"):
    try:
        with open(f"/proc/{sys.argv[1]}/{entry}", "rb") as f:
            f.read(1)
        print(entry, "read")
    except PermissionError:
        print(entry, "denied")
    except OSError as e:
        print(entry, "read" if entry == "mem" and e.errno == 5 else e)
"""


def as_nobody():
    return as_user(NOBODY.pw_uid, NOBODY.pw_gid)


def probe_as_nobody(pid):
    p = subprocess.run([*as_nobody(), "/usr/bin/python3", "-c", PROBE, str(pid)], capture_output=True, text=True,
                       timeout=20)
    return p.stdout.split("\n")[:2]


@needs_root
@pytest.mark.parametrize("mode", ["background copy", "foreground as nobody"])
def test_tunnel_process_memory_is_closed_to_other_processes_of_its_user(sandbox, runs, mode):
    cfg = sandbox.config(plain_tunnel(free_port(), free_port(), user="nobody"))
    if mode == "background copy":
        argv = [sandbox.exe, "--mono", "--show-pid", "--config", cfg]
    else:
        argv = [*as_nobody(), sandbox.exe, "--foreground", "--mono", "--show-pid", "--config", cfg]
    d = Daemon(argv, env=sandbox.env(), cwd=sandbox.root)
    runs.append(d)
    # The PID line names the copy, which close() then stops, or the foreground daemon itself.
    pid = d.copy_pid(timeout=20) if mode == "background copy" else d.shown_pid(timeout=20)
    d.wait_for("Start successfully.", timeout=20)
    assert proc_status(pid)["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert probe_as_nobody(pid) == ["environ denied", "mem denied"]


# Distinct enough that no other bytes of the process can match it by chance; the quote and the
# backslash are escaped in JSON, so the file texts hold it in another form than the records do.
MEMORY_PASS = 'S3cretPassPhraseXYZ-"\\-' + secrets.token_hex(8)
WRONG_ANSWER = "Wr0ng-first-answer-" + secrets.token_hex(8)


@pytest.fixture(scope="module")
def memory_pair(pki):
    cert, key = pki.server
    return cert, pki.encrypted_key(key, MEMORY_PASS, [WRONG_ANSWER], cipher="aes256")


def process_memory(pid, largest=256 << 20):
    """Every readable mapping of the process, read through /proc as a debugger would; the huge
    reservations of a sanitizer build are left out."""
    chunks = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "r" not in fields[1] or end - start > largest or line.rstrip().endswith("[vvar]"):
                continue
            try:
                chunks.append(os.pread(mem.fileno(), end - start, start))
            except OSError:
                continue
    return b"".join(chunks)


def stopped_memory(pid):
    """The memory of a running process, read while it is stopped, so that nothing moves meanwhile."""
    os.kill(pid, signal.SIGSTOP)
    try:
        while proc_status(pid)["State"][0] != "T":
            time.sleep(0.01)
        return process_memory(pid)
    finally:
        os.kill(pid, signal.SIGCONT)


LIBC = ctypes.CDLL(None, use_errno=True)
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL, PTRACE_EVENT_EXIT = 0x40, 0x100000, 6


def ptrace(request, pid, data=0):
    if LIBC.ptrace(ctypes.c_long(request), ctypes.c_long(pid), None, ctypes.c_void_p(data)) == -1:
        raise OSError(ctypes.get_errno(), "ptrace")


def trace_me():
    """Run in the child before exec: the test becomes its tracer, and it stops right after exec."""
    ptrace(PTRACE_TRACEME, 0)


def memory_at_exit(pid, timeout=30):
    """Lets a child started with trace_me run until it is about to end (its exit_group call has
    begun, its memory is still whole), reads its memory there and lets it end. One that has not
    ended within the time-out is killed, which ends the wait."""
    watchdog = threading.Timer(timeout, os.kill, (pid, signal.SIGKILL))
    watchdog.start()
    try:
        return _memory_at_exit(pid)
    finally:
        watchdog.cancel()


def _memory_at_exit(pid):
    _, status = os.waitpid(pid, 0)
    assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTRAP, status
    ptrace(PTRACE_SETOPTIONS, pid, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
    sig = 0
    while True:
        ptrace(PTRACE_CONT, pid, sig)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSTOPPED(status), status
        if status >> 8 == signal.SIGTRAP | PTRACE_EVENT_EXIT << 8:
            memory = process_memory(pid)
            # Detached by its end; the Popen reaps it.
            ptrace(PTRACE_CONT, pid, 0)
            return memory
        sig = os.WSTOPSIG(status)


@needs_root
@pytest.mark.parametrize("reloaded", [False, True], ids=["started", "reloaded"])
@pytest.mark.parametrize("source", ["prompt", "configuration"])
@pytest.mark.parametrize("mode", ["foreground", "launch"])
def test_no_pass_phrase_stays_in_memory_once_the_keys_are_decoded(sandbox, runs, pki, echo, memory_pair, source,
                                                                  mode, reloaded):
    cert, key = memory_pair
    # The key's name is a string every process keeps, read, decoded and handed over as the pass
    # phrase is: finding it shows the scan reaches where the pass phrase would be, in the background
    # copy too, which is not dumpable but open to root.
    marker = "KeptKeyName-" + secrets.token_hex(8)
    kept_key = sandbox.write(f"{marker}/server.key", pathlib.Path(key).read_bytes())
    # Where the copy can read it again when it reloads, as nobody.
    cert = str(sandbox.write("server.pem", pathlib.Path(cert).read_bytes()))
    pair = {"cert": cert, "key": str(kept_key)}
    if source == "configuration":
        pair["passphrase"] = MEMORY_PASS
    port = free_port()
    # Written compactly, so that only the program's own writer puts a blank after the colon. The
    # second tunnel's backend side decodes the key too, and its CA texts make the text grow well
    # past the pass phrases. The tunnels come from an included file, which is read on its own.
    tunnels = [{"listen": {"address": "127.0.0.1", "port": port, "certs": [pair]},
                "connect": {"address": "127.0.0.1", "port": echo.port}},
               {"listen": {"address": "127.0.0.1", "port": free_port()},
                "connect": {"address": "127.0.0.1", "port": free_port(), "tls": True, "certs": [pair],
                            "ca": [cert] * 8}}]
    sandbox.write("tunnels.json", '"tunnels":' + json.dumps(tunnels, separators=(",", ":")))
    cfg = sandbox.write("cfg.json", '{"user":"nobody",\n%tunnels.json\n}\n')
    # At the prompt a wrong answer comes first, which is of no use once it has been refused.
    answers = f"{WRONG_ANSWER}\n{MEMORY_PASS}\n{MEMORY_PASS}\n".encode()
    argv = [sandbox.exe, "--mono", "--show-pid", "--config", cfg]
    memories = {}
    if mode == "foreground":
        d = Daemon([argv[0], "--foreground", *argv[1:]], stdin=answers, env=sandbox.env(), cwd=sandbox.root)
        runs.append(d)
        pid = d.shown_pid(timeout=20)
        d.started(timeout=20, ports=[port])
    else:
        # A sanitizer build's leak check refuses to run in a traced process and fails its exit.
        d = Daemon(argv, stdin=answers, env=sandbox.env(ASAN_OPTIONS="detect_leaks=0"), cwd=sandbox.root,
                   preexec_fn=trace_me)
        runs.append(d)
        memories["launching parent"] = memory_at_exit(d.proc.pid)
        assert d.finish() == 0, d.stderr
        pid = d.copy_pid(timeout=20)
        d.wait_for("Start successfully.", timeout=20)
        wait_listening(port, timeout=20)
    # Once the tunnels relay, their keys are decoded for good.
    assert echo_over_tls(port, client_context(pki.ca_cert))[0] == b"ping"
    if reloaded:
        # A reload reads the file again, pass phrases and all, and forgets them too.
        os.kill(pid, signal.SIGHUP)
        d.wait_for(b"SUCCESS: Configuration reloaded: 0 tunnels added, 0 removed, 0 changed, 2 kept.", timeout=20)
        assert echo_over_tls(port, client_context(pki.ca_cert))[0] == b"ping"
    memories["foreground run" if mode == "foreground" else "background copy"] = stopped_memory(pid)
    assert d.stderr.count(b"pass phrase: ") == (3 if source == "prompt" else 0), d.stderr

    def found(needle):
        return {kind: memory.count(needle.encode()) for kind, memory in memories.items()}
    for secret in (MEMORY_PASS, json.dumps(MEMORY_PASS), WRONG_ANSWER):
        assert found(secret) == dict.fromkeys(memories, 0), secret
    assert all(n > 0 for n in found(marker).values()), found(marker)

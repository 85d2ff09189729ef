"""Pass phrases of encrypted keys stay secret in the default run: traced with strace across the
launching parent and its background copy, the only writes that carry one go to the private hand-over
file, which is created exclusively with mode 0600; standard output and error, the argument lists and
the environments never hold one."""
import pathlib
import re

import pytest

from helpers import STRACE, Daemon, alive, cmdline, free_port

pytestmark = pytest.mark.skipif(STRACE is None, reason="strace is not installed")

PASS_PHRASE = "Qx7-secret-Zw41"
# strace -f prefixes every line with the pid; a call may be split into "<unfinished ...>" and
# "<... write resumed>" lines, the first of which holds the descriptor and the data.
CALL = re.compile(r"^(\d+) +(\w+)\((.*)$")


def traced_launch(sandbox, cfg, answers):
    """Runs the default mode under strace -f with answers on standard input through a pipe; waits
    for the copy to serve, reads its /proc entries, stops it and returns what was seen."""
    log = sandbox.root / "strace.log"
    argv = [STRACE, "-f", "-v", "-s", "1000000", "-o", log, "-e", "trace=execve,openat,write,pwrite64,writev",
            sandbox.exe, "--show-pid", "--mono", "--config", cfg]
    # The tracer follows the copy, so it runs on until the copy is stopped.
    with Daemon(argv, stdin=answers, env=sandbox.env(), cwd=sandbox.root) as tracer:
        tracer.wait_for("Start successfully.", timeout=30)
        pid = tracer.copy_pid()
        assert alive(pid)
        proc = {"cmdline": b"\0".join(cmdline(pid)),
                "environ": pathlib.Path(f"/proc/{pid}/environ").read_bytes()}
        tracer.stop_copy()
        tracer.finish(timeout=20)
    return log.read_text(errors="replace"), tracer.stdout, tracer.stderr, proc


def hand_over(log):
    """The pid and descriptor of the openat that creates the hand-over file, and that line (the copy
    opens it once more, to read it)."""
    opened = [m for m in map(CALL.match, log.splitlines())
              if m and m.group(2) == "openat" and re.search(r'/vextrolan-\d+", [^)]*O_CREAT', m.group(3))]
    assert len(opened) == 1, [m.group(0) for m in opened]
    line = opened[0]
    fd = re.search(r"= (\d+)$", line.group(0)).group(1)
    return line.group(1), fd, line.group(0)


@pytest.mark.parametrize("source", ["prompt through a pipe", "configuration"])
def test_pass_phrase_only_reaches_the_private_hand_over_file(sandbox, pki, source):
    cert, key = pki.server[0], pki.encrypted_key(pki.server[1], PASS_PHRASE, ["wrong one"])
    pair = {"cert": cert, "key": key}
    if source == "configuration":
        pair["passphrase"] = PASS_PHRASE
    port = free_port()
    cfg = sandbox.config({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "certs": [pair]},
                                       "connect": {"address": "127.0.0.1", "port": free_port()}}]})
    # A wrong answer first, so the prompt is used twice when the configuration gives none.
    log, out, err, proc = traced_launch(sandbox, cfg, b"wrong one\n" + PASS_PHRASE.encode() + b"\n")

    prompts = err.count(b"pass phrase: ")
    assert prompts == (2 if source.startswith("prompt") else 0), err
    secret = PASS_PHRASE.encode()
    assert secret not in out and secret not in err
    assert secret not in proc["cmdline"] and secret not in proc["environ"]

    pid, fd, opened = hand_over(log)
    assert "O_EXCL" in opened and re.search(r", 0600\) += \d+$", opened), opened
    carrying = [m for m in map(CALL.match, log.splitlines()) if m and PASS_PHRASE in m.group(3)]
    # The hand-over file does carry it, which shows the trace sees the data written.
    assert carrying
    for m in carrying:
        assert m.group(2) in ("write", "pwrite64", "writev"), m.group(0)
        assert (m.group(1), m.group(3).split(",", 1)[0]) == (pid, fd), m.group(0)
    # Every exec of the traced tree, with its full arguments and environment, is free of it.
    execs = [m.group(0) for m in map(CALL.match, log.splitlines()) if m and m.group(2) == "execve"]
    assert len(execs) >= 2 and any("--daemon" in e for e in execs), execs

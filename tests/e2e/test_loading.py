"""Loading of certificate, key and CA files before the tunnels start: names, messages with their
indexes, the CA rule, and pass phrases from the configuration, a pipe or a terminal."""
import os
import pathlib
import pty
import select
import signal
import subprocess
import termios
import time

import pytest

from helpers import Daemon, free_port, tunnel_name, write_config

ABORT = b"ABORTED: Failed read certiticate or private key files.\n"
# The wrong answers the tests below give; no encryption of the keys lets one of them through.
WRONG = ["wrong", "Right", "also wrong", "typed-wrong"]


def enc_key(pki):
    return pki.encrypted_key(pki.server[1], "right", WRONG)


def des_key(pki):
    return pki.encrypted_key(pki.server_rsa[1], "right", WRONG, cipher="des")


def tunnel(**listen_extra):
    return {"listen": {"address": "127.0.0.1", "port": free_port(), **listen_extra},
            "connect": {"address": "127.0.0.1", "port": free_port()}}


def name(t):
    return tunnel_name(t).encode()


def run_load(vextrolan, config_arg, cwd=None, answers=None):
    """Runs the program to its end; answers, if given, reach standard input through a pipe."""
    with Daemon.foreground(vextrolan, config_arg, stdin=answers, cwd=cwd) as d:
        d.finish(30)
    return d


def start_clean(vextrolan, config_arg, cwd=None, answers=None):
    """Runs until the tunnels have started and stops; returns standard error."""
    with Daemon.foreground(vextrolan, config_arg, stdin=answers, cwd=cwd) as d:
        d.started()
        assert d.stop() == 0
    return d.stderr


def assert_loaded(stderr, also_allowed=()):
    # A tunnel whose TLS cannot start yet reports that after loading; any other warning is a loading one.
    assert b"SUCCESS: Start successfully.\n" in stderr
    for line in stderr.splitlines():
        if line.startswith((b"WARNING: ", b"ABORTED: ")):
            assert line.startswith((b"WARNING: Failed to start tunnel: ", *also_allowed)), stderr


def config_with(tmp_path, *tunnels, plain_companion=True, folder="conf"):
    """Writes the configuration into tmp_path/folder; a plain tunnel at the end keeps the run going
    whatever the TLS tunnels do once they start."""
    tunnels = list(tunnels) + ([tunnel()] if plain_companion else [])
    d = tmp_path / folder
    d.mkdir(exist_ok=True)
    return write_config(d / "config.json", {"tunnels": tunnels})


def copy_into(folder, *paths):
    folder.mkdir(parents=True, exist_ok=True)
    for p in paths:
        (folder / pathlib.Path(p).name).write_bytes(pathlib.Path(p).read_bytes())


@pytest.mark.parametrize("relative_config", [False, True], ids=["absolute-config", "relative-config"])
def test_names_resolve_against_the_configuration_directory(vextrolan, tmp_path, pki, relative_config):
    copy_into(tmp_path / "conf" / "certs", *pki.server, pki.ca_cert)
    t = tunnel(certs=[{"cert": "certs/server.pem", "key": " ./certs/../certs//server.key "}],
                     ca=[f"  {tmp_path}/conf/certs/ca.pem\t"], **{"client-auth": " Request "})
    cfg = config_with(tmp_path, t)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if relative_config:
        stderr = start_clean(vextrolan, "conf/config.json", cwd=tmp_path)
    else:
        stderr = start_clean(vextrolan, cfg, cwd=elsewhere)
    assert_loaded(stderr)


@pytest.mark.parametrize("relative_config", [False, True], ids=["absolute-config", "relative-config"])
def test_missing_certificate_names_the_resolved_file(vextrolan, tmp_path, pki, relative_config):
    t = tunnel(certs=[{"cert": "certs/../missing.pem", "key": pki.server[1]}])
    cfg = config_with(tmp_path, t)
    if relative_config:
        p = run_load(vextrolan, "conf/config.json", cwd=tmp_path)
        resolved = b"conf/missing.pem"
    else:
        p = run_load(vextrolan, cfg)
        resolved = str(tmp_path / "conf" / "missing.pem").encode()
    assert p.returncode == 2
    assert p.stderr == (b"WARNING: Failed to read server certificate file: " + resolved + b".\n"
                        b"         Error: open " + resolved + b": No such file or directory.\n"
                        b"WARNING: Failed to load server certificate: certs/../missing.pem.\n"
                        b"         Error: tls: failed to find any PEM data in certificate input.\n" + ABORT)


def test_missing_key_and_empty_names_carry_their_indexes(vextrolan, tmp_path, pki):
    good = {"cert": pki.server[0], "key": pki.server[1]}
    first = tunnel(certs=[good])
    second = tunnel(certs=[good, {"cert": pki.server[0], "key": "nokey.pem"}, {"cert": "  ", "key": ""}])
    second["connect"].update({"tls": True, "certs": [{"cert": pki.client[0], "key": " "}]})
    cfg = config_with(tmp_path, first, second, plain_companion=False)
    p = run_load(vextrolan, cfg)
    missing = str(tmp_path / "conf" / "nokey.pem").encode()
    n = name(second)
    assert p.returncode == 2
    assert p.stderr == (
        b"WARNING: Failed to read server private key file: " + missing + b".\n"
        b"         Error: open " + missing + b": No such file or directory.\n"
        b"WARNING: Failed to load server certificate: " + pki.server[0].encode() + b".\n"
        b"         Error: tls: failed to find any PEM data in key input.\n"
        b"WARNING: The server certificate file is required: 1:" + n + b" - 2.\n"
        b"WARNING: The server private file is required: 1:" + n + b" - 2.\n"
        b"WARNING: Failed to load server certificate:   .\n"
        b"         Error: tls: failed to find any PEM data in certificate input.\n"
        b"WARNING: The client private file is required: 1:" + n + b" - 0.\n"
        b"WARNING: Failed to load client certificate: " + pki.client[0].encode() + b".\n"
        b"         Error: tls: failed to find any PEM data in key input.\n" + ABORT)


def test_ca_files_without_certificates(vextrolan, tmp_path, pki):
    t = tunnel(certs=[{"cert": pki.server[0], "key": pki.server[1]}],
                     ca=[pki.ca_cert, pki.server[1], "   ", pki.ca_cert], **{"client-auth": "request"})
    cfg = config_with(tmp_path, t)
    p = run_load(vextrolan, cfg)
    assert p.returncode == 2
    assert p.stderr == (b"WARNING: Falied to load CA certificate file: " + pki.server[1].encode() + b".\n"
                        b"WARNING: Failed to read CA certificate file: .\n"
                        b"         Error: open : No such file or directory.\n" + ABORT)


@pytest.mark.parametrize("auth,rule_applies", [
    (" Optional ", True), ("REQUIRED", True), ("any", True), ("\trequired\n", True),
    ("request", False), ("none", False), ("", False), (" No ", False)])
def test_client_certificates_need_a_ca(vextrolan, tmp_path, pki, auth, rule_applies):
    t = tunnel(certs=[{"cert": pki.server[0], "key": pki.server[1]}], **{"client-auth": auth})
    cfg = config_with(tmp_path, t)
    if not rule_applies:
        assert_loaded(start_clean(vextrolan, cfg))
        return
    p = run_load(vextrolan, cfg)
    assert p.returncode == 2
    # Every file loads, yet the tunnel fails.
    assert p.stderr == (b"WARNING: The CA certificate is required to validate client certificates: 0:" + name(t) +
                        b".\n" + ABORT)


def test_the_first_failing_tunnel_ends_the_run(vextrolan, tmp_path, pki):
    first = tunnel(certs=[{"cert": pki.server[0], "key": pki.path("absent.key")}])
    second = tunnel(certs=[{"cert": "", "key": ""}], ca=["nowhere.pem"])
    cfg = config_with(tmp_path, first, second)
    p = run_load(vextrolan, cfg)
    assert p.returncode == 2
    assert p.stderr.endswith(ABORT)
    assert p.stderr.count(b"WARNING: ") == 2
    assert b"1:" not in p.stderr and b"nowhere" not in p.stderr


def test_backend_side_is_loaded_only_with_tls(vextrolan, tmp_path, pki):
    off = tunnel()
    off["connect"].update({"certs": [{"cert": "gone.pem", "key": "gone.key"}], "ca": ["gone-ca.pem"]})
    on = tunnel()
    on["connect"].update({"tls": True, "certs": [{"cert": pki.client[0], "key": pki.client[1]}],
                          "ca": [pki.ca_cert], "server-verify": " SKIP "})
    assert_loaded(start_clean(vextrolan, config_with(tmp_path, off, on)))

    on["connect"]["ca"] = [pki.client[1]]
    p = run_load(vextrolan, config_with(tmp_path, off, on))
    assert p.returncode == 2
    assert p.stderr == b"WARNING: Falied to load CA certificate file: " + pki.client[1].encode() + b".\n" + ABORT


def test_damaged_plain_key_is_reported_without_prompting(vextrolan, tmp_path, pki):
    damaged = tmp_path / "damaged.key"
    damaged.write_text("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n")
    t = tunnel(certs=[{"cert": pki.server[0], "key": str(damaged)}])
    p = run_load(vextrolan, config_with(tmp_path, t), answers=b"x\n")
    assert p.returncode == 2
    assert p.stderr == (b"WARNING: Failed to load server certificate: " + pki.server[0].encode() + b".\n"
                        b"         Error: tls: failed to parse private key.\n" + ABORT)


def enc_pair(pki, which):
    return (pki.server[0], enc_key(pki)) if which == "ec-aes256" else (pki.server_rsa[0], des_key(pki))


@pytest.mark.parametrize("which", ["ec-aes256", "rsa-des"])
def test_pass_phrase_prompts(vextrolan, tmp_path, pki, which):
    cert, key = enc_pair(pki, which)
    prompt = b"Enter " + key.encode() + b" pass phrase: \n"
    t = tunnel(certs=[{"cert": cert, "key": key}])
    cfg = config_with(tmp_path, t)

    # Three wrong answers: three prompts, then the decoder's text.
    p = run_load(vextrolan, cfg, answers=b"wrong\n\nRight\nright\n")
    assert p.returncode == 2
    assert p.stderr == (prompt * 3 + b"WARNING: Failed to load server certificate: " + cert.encode() + b".\n"
                        b"         Error: x509: decryption password incorrect.\n" + ABORT)

    # All answers piped at once, the right one third: each prompt reads only its own line.
    stderr = start_clean(vextrolan, cfg, answers=b"wrong\nalso wrong\n  right \nnever read\n")
    assert stderr.startswith(prompt * 3)
    assert stderr.count(b"pass phrase") == 3
    assert_loaded(stderr)
    assert b"right" not in stderr


def test_pass_phrase_from_the_configuration_needs_no_prompt(vextrolan, tmp_path, pki):
    t = tunnel(certs=[{"cert": pki.server[0], "key": enc_key(pki), "passphrase": "right"}])
    t["connect"].update({"tls": True,
                         "certs": [{"cert": pki.server_rsa[0], "key": des_key(pki), "passphrase": "right"}]})
    stderr = start_clean(vextrolan, config_with(tmp_path, t))
    assert b"pass phrase" not in stderr
    assert_loaded(stderr)


def read_until(fd, needle, seen, start=0, timeout=15):
    """Reads from the terminal's master side until needle shows up at or after start."""
    deadline = time.monotonic() + timeout
    while seen.find(needle, start) < 0:
        left = deadline - time.monotonic()
        assert left > 0, f"did not see {needle!r}: {seen!r}"
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


def wait_echo(slave, on, timeout=10):
    deadline = time.monotonic() + timeout
    while bool(termios.tcgetattr(slave)[3] & termios.ECHO) != on:
        assert time.monotonic() < deadline, f"echo never turned {'on' if on else 'off'}"
        time.sleep(0.01)


def test_typed_pass_phrase_is_not_echoed_on_a_terminal(vextrolan, tmp_path, pki):
    t = tunnel(certs=[{"cert": pki.server[0], "key": enc_key(pki)}])
    cfg = config_with(tmp_path, t)
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(vextrolan), "--foreground", "--mono", "--config", str(cfg)],
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    try:
        seen = read_until(master, b"pass phrase: ", b"")
        wait_echo(slave, on=False)
        os.write(master, b"typed-wrong\n")
        seen = read_until(master, b"pass phrase: ", seen, start=seen.index(b"pass phrase: ") + 1)
        wait_echo(slave, on=False)
        os.write(master, b"right\n")
        seen = read_until(master, b"Start successfully.", seen)
        wait_echo(slave, on=True)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
        os.close(master)
        os.close(slave)
    assert seen.count(b"Enter " + enc_key(pki).encode() + b" pass phrase: ") == 2
    assert b"typed-wrong" not in seen and b"right" not in seen
    assert b"WARNING: Failed to load" not in seen

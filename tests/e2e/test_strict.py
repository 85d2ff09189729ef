"""Strict mode: a file with keys or words the program does not know, or a tunnel that cannot start,
ends the start instead of being passed over."""
import socket

from helpers import Daemon, exchange, free_port, run, write_config


def test_unknown_keys_and_words_end_a_strict_start(vextrolan, tmp_path):
    cfg = write_config(tmp_path / "strict.json", {
        "strict": True, "comment": "far from every key",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port(), "adress": "0.0.0.0",
                                "client-auth": "nope"},
                     "connect": {"address": "127.0.0.1", "port": free_port()}}]})
    p = run(vextrolan, "--foreground", "--mono", "--config", str(cfg))
    assert p.returncode == 3, p.stderr
    assert p.stderr.decode() == (
        f'WARNING: Unknown key "comment" in the top level of file {cfg}.\n'
        f'WARNING: Unknown key "adress" in tunnels[0].listen of file {cfg}; did you mean "address"?\n'
        f'WARNING: Unknown client-auth word "nope" in tunnels[0].listen of file {cfg}.\n'
        f"ABORTED: Strict mode: 3 unknown keys or words in configuration file {cfg}.\n")


def test_a_strict_file_without_faults_starts_and_relays(daemon, echo):
    port = free_port()
    d = daemon({"strict": True, "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                             "connect": {"address": "127.0.0.1", "port": echo.port}}]})
    assert exchange(port, b"strict") == b"strict"
    assert b"WARNING" not in d.stderr


def test_a_tunnel_that_cannot_listen_ends_a_strict_start(vextrolan, tmp_path, echo):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    busy = taken.getsockname()[1]
    try:
        tunnels = [{"listen": {"address": "127.0.0.1", "port": free_port()},
                    "connect": {"address": "127.0.0.1", "port": echo.port}},
                   {"listen": {"address": "127.0.0.1", "port": busy},
                    "connect": {"address": "127.0.0.1", "port": echo.port}}]
        name = f"<127.0.0.1:{busy} -> 127.0.0.1:{echo.port}>"
        strict = run(vextrolan, "--foreground", "--mono", "--config",
                     str(write_config(tmp_path / "strict.json", {"strict": True, "tunnels": tunnels})))
        assert strict.returncode == 4, strict.stderr
        assert strict.stderr.decode() == (f"ABORTED: Failed to start tunnel: {name}.\n"
                                          f"         Error: listen tcp 127.0.0.1:{busy}: bind: Address already in use.\n")
        # Without strict the same file starts, warns and runs on the other tunnel.
        with Daemon.foreground(vextrolan, write_config(tmp_path / "lax.json", {"tunnels": tunnels})) as d:
            d.started()
            d.wait_for(f"WARNING: Failed to start tunnel: {name}.")
            assert d.stop() == 0
    finally:
        taken.close()

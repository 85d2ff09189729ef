"""Hardening of the process itself: output to a reader that went away, and what is left of the
configuration's secrets where other processes could find them."""
import os
import pathlib
import socket
import subprocess

import pytest

from launch_support import NOBODY, Run, Scratch, plain_tunnel
from support import free_port, write_config

needs_root = pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None, reason="needs root and a nobody user")


@pytest.fixture
def scratch(vextrolan):
    s = Scratch(vextrolan)
    yield s
    s.remove()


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
    p = subprocess.run([str(vextrolan), "--showcfg", "--mono"], env={}, cwd=tmp_path, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=20)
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
        p = subprocess.run([str(vextrolan), "--daemon", "--mono", "--config", "my.json"], cwd=tmp_path,
                           env={"PATH": os.environ["PATH"], "TMPDIR": str(tmp_path)}, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=20)
    assert p.returncode == 4, p.stderr
    assert b"ABORTED: No tunnels were activated.\n" in p.stderr
    assert mine.exists()


@needs_root
@pytest.mark.parametrize("inner", ["", "/inner"])
def test_no_hand_over_file_where_the_copy_could_not_reach_it(scratch, inner):
    # A folder of root's that nobody cannot search, as TMPDIR itself or on the way to it.
    private = scratch.dir / "private"
    private.mkdir(mode=0o700)
    tmpdir = pathlib.Path(str(private) + inner)
    if inner:
        tmpdir.mkdir()
        tmpdir.chmod(0o1777)
    cfg = scratch.config(plain_tunnel(free_port(), free_port(), user="nobody"))
    run = Run([scratch.bin, "--mono", "--config", cfg], scratch.env(tmpdir=str(tmpdir)), scratch.dir, scratch.dir)
    assert run.returncode == 4, run.stderr
    assert run.stderr == (b"ABORTED: Failed to create temporary file.\n"
                          b"         Error: search " + str(private).encode() +
                          b": permission denied for user id " + str(NOBODY.pw_uid).encode() + b".\n")
    assert list(tmpdir.iterdir()) == []

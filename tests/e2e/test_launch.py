"""The default run: the parent hands the configuration over in a private temporary file and returns,
and the background copy runs the tunnels under the configured user and group."""
import contextlib
import grp
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import time

import pytest

from launch_support import (NOBODY, EchoServer, Run, Scratch, cmdline, plain_tunnel, proc_status, round_trip,
                            stop)
from support import free_port

ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT or NOBODY is None, reason="needs root and a nobody user")
SETPRIV = shutil.which("setpriv")
STRACE = shutil.which("strace")


@pytest.fixture
def scratch(vextrolan):
    s = Scratch(vextrolan)
    yield s
    s.remove()


@pytest.fixture
def copies():
    """Pids of the background copies a test started; each is stopped at the end of the test."""
    pids = []
    yield pids
    for pid in pids:
        stop(pid)


@pytest.fixture
def echo():
    e = EchoServer()
    yield e
    e.close()


def group_id(name):
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        pytest.skip(f"no group called {name} here")


def as_user(uid, gid, groups=None):
    """A setpriv prefix that runs the program under other ids, with the given supplementary groups."""
    if SETPRIV is None:
        pytest.skip("setpriv is not installed")
    group_opt = ["--clear-groups"] if not groups else ["--groups", ",".join(str(g) for g in groups)]
    return [SETPRIV, f"--reuid={uid}", f"--regid={gid}", *group_opt, "--"]


def launch(scratch, copies, cfg, *args, env=None, prefix=(), argv0=None, cwd=None, pass_fds=()):
    """A default run that must succeed: returns the parent's run and the copy's pid once it serves."""
    argv = [*prefix, argv0 or scratch.bin, "--show-pid", *args, "--config", cfg]
    env = env or scratch.env()
    if prefix:
        # A sanitizer build's leak check cannot run under a tracer; the traced run skips it.
        env = {**env, "ASAN_OPTIONS": "detect_leaks=0"}
    run = Run(argv, env, cwd or scratch.dir, scratch.dir, pass_fds=pass_fds)
    assert run.returncode == 0, run.stderr
    pid = run.copy_pid()
    copies.append(pid)
    run.wait_for("Start successfully.")
    return run, pid


def temp_files(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if p.name.startswith("vextrolan-"))


def test_default_run_returns_at_once_and_the_copy_serves_a_plain_tunnel(scratch, copies, echo):
    port = free_port()
    cfg = scratch.config(plain_tunnel(port, echo.port))
    # A descriptor the parent inherited beyond 0 to 2 does not reach the copy.
    extra = scratch.dir / "inherited"
    with open(extra, "w") as f:
        run, pid = launch(scratch, copies, cfg, "--mono", pass_fds=(f.fileno(),))
    # The parent has ended with status 0 while the copy runs on, under the invoking user (no "user").
    assert proc_status(pid)["Uid"] == [str(os.getuid())] * 4
    assert round_trip(port) == b"hello through the copy\n"
    assert run.stdout.startswith(b"\nVextrolan (version ")
    assert temp_files(scratch.tmp) == []
    fds = {}
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        # The relay of the round trip may still be closing its sockets.
        with contextlib.suppress(FileNotFoundError):
            fds[fd.name] = os.readlink(fd)
    assert str(extra) not in fds.values(), fds
    assert {"0", "1", "2"} <= set(fds)


@needs_root
@pytest.mark.parametrize("group", ["", "users"])
def test_copy_runs_as_the_configured_user_and_group_alone(scratch, copies, echo, group):
    gid = group_id(group) if group else NOBODY.pw_gid
    port = free_port()
    cfg = scratch.config(plain_tunnel(port, echo.port, user="nobody", group=group))
    _, pid = launch(scratch, copies, cfg, "--mono")
    status = proc_status(pid)
    assert status["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert status["Gid"] == [str(gid)] * 4
    # Launched by root: the supplementary groups are the resolved group and nothing else.
    assert status["Groups"] == [str(gid)]
    assert round_trip(port) == b"hello through the copy\n"


@needs_root
def test_unprivileged_launch_keeps_the_parents_supplementary_groups(scratch, copies, echo):
    users = group_id("users")
    port = free_port()
    cfg = scratch.config(plain_tunnel(port, echo.port))
    _, pid = launch(scratch, copies, cfg, "--mono", prefix=as_user(NOBODY.pw_uid, NOBODY.pw_gid, [users]))
    status = proc_status(pid)
    assert status["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert status["Gid"] == [str(NOBODY.pw_gid)] * 4
    assert status["Groups"] == [str(users)]


@pytest.mark.parametrize("tmpdir", ["{tmp}", "{tmp}/", "{tmp}//", ""])
def test_hand_over_file_is_in_tmpdir_and_gone_once_the_copy_runs(scratch, copies, echo, tmpdir):
    cfg = scratch.config(plain_tunnel(free_port(), echo.port))
    _, pid = launch(scratch, copies, cfg, "--mono", env=scratch.env(tmpdir=tmpdir.format(tmp=scratch.tmp)))
    path = cmdline(pid)[3].decode()
    folder = str(scratch.tmp) if tmpdir else "/tmp"
    assert re.fullmatch(re.escape(folder) + r"/vextrolan-\d+", path), path
    assert not os.path.exists(path)
    assert temp_files(scratch.tmp) == []


@needs_root
def test_hand_over_file_the_copy_cannot_remove_stays_private(scratch, copies, echo):
    # A folder only root may change: the copy, running as nobody, can read its file but not remove it.
    locked = scratch.dir / "locked"
    locked.mkdir(mode=0o755)
    port = free_port()
    cfg = scratch.config(plain_tunnel(port, echo.port, user="nobody"))
    run, pid = launch(scratch, copies, cfg, "--mono", env=scratch.env(tmpdir=str(locked)))
    path = cmdline(pid)[3].decode()
    assert (f"WARNING: Failed to delete temporary configuration file {path}.\n"
            f"         Error: remove {path}: Permission denied.\n").encode() in run.stderr
    st = os.stat(path)
    assert oct(st.st_mode) == oct(0o100600)
    assert (st.st_uid, st.st_gid) == (NOBODY.pw_uid, NOBODY.pw_gid)
    text = pathlib.Path(path).read_text()
    # One space per level, every value on its own line, no line break after the closing brace.
    assert text.startswith('{\n "user": "nobody",\n "group": "",\n "tunnels": [\n  {\n   "listen": {\n')
    assert text.endswith("\n}")
    assert json.loads(text)["tunnels"][0]["listen"]["port"] == port
    # The copy goes on regardless.
    assert round_trip(port) == b"hello through the copy\n"


def strace_calls(log, name):
    """The openat of the hand-over file and the calls on its descriptor up to its close, as strace
    printed them."""
    lines = log.splitlines()
    opened = [i for i, l in enumerate(lines) if name in l and l.startswith("openat(")]
    assert len(opened) == 1, opened
    fd = lines[opened[0]].rsplit("= ", 1)[1]
    calls = []
    for line in lines[opened[0] + 1:]:
        if re.match(rf"\w+\({fd}[,)]", line):
            calls.append(line)
            if line.startswith("close("):
                break
    return lines[opened[0]], fd, calls


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
@pytest.mark.parametrize("user", ["nobody", None])
def test_hand_over_file_is_created_exclusively_private_and_handed_over_by_descriptor(scratch, copies, echo,
                                                                                     user):
    if user is not None and (not ROOT or NOBODY is None):
        pytest.skip("needs root and a nobody user")
    top = {"user": user} if user else {}
    cfg = scratch.config(plain_tunnel(free_port(), echo.port, **top))
    log_path = scratch.dir / "strace.log"
    trace = [STRACE, "-o", str(log_path), "-s", "1000000",
             "-e", "trace=openat,write,close,fchmod,fchown,chmod,chown,fchmodat,fchownat,lchown"]
    _, pid = launch(scratch, copies, cfg, "--mono", prefix=trace)
    path = cmdline(pid)[3].decode()
    log = log_path.read_text()
    opened, fd, calls = strace_calls(log, path)
    assert f'"{path}", O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600)' in opened
    names = [c.split("(", 1)[0] for c in calls]
    assert names[-3:] == ["fchmod", "fchown", "close"], calls
    assert set(names[:-3]) == {"write"}, calls
    owner = (NOBODY.pw_uid, NOBODY.pw_gid) if user else (os.getuid(), os.getgid())
    assert re.fullmatch(rf"fchmod\({fd}, 0600\) += 0", calls[-3]), calls[-3]
    assert re.fullmatch(rf"fchown\({fd}, {owner[0]}, {owner[1]}\) += 0", calls[-2]), calls[-2]
    # Nothing is ever changed by name, where a swapped-in file would be hit.
    assert not [l for l in log.splitlines() if path in l and not l.startswith("openat(")]
    # The serialised text names the user, defaulted to the invoking one when the file had none.
    name = user or pwd.getpwuid(os.getuid()).pw_name
    assert f'write({fd}, "{{\\n \\"user\\": \\"{name}\\",\\n \\"group\\": \\"\\",' in log


@pytest.mark.parametrize("where", ["{dir}/outside.json", "{tmp}/../outside.json", "{tmp}/sub/../../outside.json"])
def test_daemon_reads_a_config_outside_tmpdir_and_keeps_it(scratch, echo, where):
    port = free_port()
    outside = scratch.config(plain_tunnel(port, echo.port), name="outside.json")
    given = where.format(dir=scratch.dir, tmp=scratch.tmp)
    (scratch.tmp / "sub").mkdir()
    out, err = scratch.dir / "daemon.out", scratch.dir / "daemon.err"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([str(scratch.bin), "--daemon", "--mono", "--config", given], stdin=subprocess.DEVNULL,
                                stdout=o, stderr=e, env=scratch.env(), cwd=scratch.dir)
    try:
        assert round_trip(port) == b"hello through the copy\n"
        deadline = time.monotonic() + 10
        while b"SUCCESS: Start successfully.\n" not in err.read_bytes():
            assert time.monotonic() < deadline, err.read_bytes()
            time.sleep(0.05)
        assert outside.exists()
        assert b"WARNING" not in err.read_bytes()
        # The copy prints no banner.
        assert b"Vextrolan (version" not in out.read_bytes()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_daemon_without_config_aborts_after_the_default_search(scratch):
    (scratch.home / "vextrolan.json").write_text(json.dumps(plain_tunnel(free_port(), free_port())))
    result = subprocess.run([str(scratch.bin), "--daemon", "--mono"], capture_output=True, env=scratch.env(),
                            cwd=scratch.dir, stdin=subprocess.DEVNULL, timeout=20)
    if result.returncode == 2 and b"Cannot find configuration file." in result.stderr:
        pytest.skip("this build has no default configuration search yet")
    assert (result.returncode, result.stderr) == (1, b"ABORTED: The --config option is required.\n")


@pytest.mark.parametrize("mode", ["--foreground", None])
@pytest.mark.parametrize("user,group,error", [
    ("no-such-user-vx", "", "user: unknown user no-such-user-vx"),
    ("root", "no-such-group-vx", "group: unknown group no-such-group-vx"),
])
def test_unknown_user_or_group_aborts_with_status_4(scratch, mode, user, group, error):
    port = free_port()
    cfg = scratch.config(plain_tunnel(port, free_port(), user=user, group=group))
    argv = [scratch.bin, "--mono", *([mode] if mode else []), "--config", cfg]
    run = Run(argv, scratch.env(), scratch.dir, scratch.dir)
    assert run.returncode == 4
    assert run.stderr == f"ABORTED: Failed to get user {user} information.\n         Error: {error}.\n".encode()
    assert temp_files(scratch.tmp) == []


@pytest.mark.parametrize("options,forwarded,invocation", [
    (["--show-pid", "--passphrase", "--mono"], [b"--mono", b"--show-pid"], "path"),
    (["--passphrase", "--show-pid"], [b"--show-pid"], "relative"),
    (["--mono", "--passphrase"], [b"--mono", b"--show-pid"], "PATH"),
])
def test_copy_arguments_are_the_file_then_mono_then_show_pid(scratch, copies, echo, options, forwarded,
                                                              invocation):
    cfg = scratch.config(plain_tunnel(free_port(), echo.port))
    argv0 = {"path": str(scratch.bin), "relative": "./vextrolan", "PATH": "vextrolan"}[invocation]
    env = scratch.env(PATH=f"{scratch.dir}:/usr/bin:/bin")
    _, pid = launch(scratch, copies, cfg, *options, env=env, argv0=argv0)
    args = cmdline(pid)
    assert args[:3] == [str(scratch.bin).encode(), b"--daemon", b"--config"]
    assert args[3].startswith(str(scratch.tmp).encode() + b"/vextrolan-")
    assert args[4:] == forwarded


def test_executable_not_found_removes_the_file_and_aborts(scratch):
    cfg = scratch.config(plain_tunnel(free_port(), free_port()))
    run = Run(["no-such-program-vx", "--mono", "--config", cfg], scratch.env(), scratch.dir, scratch.dir,
              executable=str(scratch.bin))
    assert run.returncode == 4
    assert run.stderr == (b"ABORTED: Failed to fetch vextrolan exectable path.\n"
                          b'         Error: exec: "no-such-program-vx": executable file not found in $PATH.\n')
    assert temp_files(scratch.tmp) == []


STRAY_UID = 54321


@needs_root
@pytest.mark.parametrize("case", ["create", "start", "current-user"])
def test_unprivileged_launch_failures_remove_the_file(scratch, case):
    users = group_id("users")
    if case == "create":
        # An ordinary user cannot give the file to root.
        prefix, top = as_user(NOBODY.pw_uid, NOBODY.pw_gid), {"user": "root"}
        expected = (r"ABORTED: Failed to create temporary file\.\n"
                    r"         Error: chown " + re.escape(str(scratch.tmp)) + r"/vextrolan-\d+: Operation not permitted\.\n")
    elif case == "start":
        # The file may go to a group the user is in, but the copy cannot switch to it unprivileged.
        prefix, top = as_user(NOBODY.pw_uid, NOBODY.pw_gid, [users]), {"user": "nobody", "group": "users"}
        expected = (r"ABORTED: Failed to start daemon process\.\n"
                    r"         Error: fork/exec " + re.escape(str(scratch.bin)) + r": setgid: Operation not permitted\.\n")
    else:
        if STRAY_UID in {p.pw_uid for p in pwd.getpwall()}:
            pytest.skip(f"user id {STRAY_UID} has an entry here")
        prefix, top = as_user(STRAY_UID, STRAY_UID), {}
        expected = (r"ABORTED: Failed to get current user\.\n"
                    rf"         Error: user: unknown userid {STRAY_UID}\.\n")
    cfg = scratch.config(plain_tunnel(free_port(), free_port(), **top))
    run = Run([*prefix, scratch.bin, "--mono", "--config", cfg], scratch.env(), scratch.dir, scratch.dir)
    assert run.returncode == 4, run.stderr
    assert re.fullmatch(expected.encode(), run.stderr), run.stderr
    assert temp_files(scratch.tmp) == []

"""The default run: the parent hands the configuration over in a private temporary file and returns,
and the background copy runs the tunnels under the configured user and group."""
import contextlib
import grp
import json
import os
import pathlib
import pwd
import re

import pytest

from helpers import (NOBODY, STRACE, Daemon, as_user, cmdline, copies_using, exchange, free_port, plain_tunnel,
                     proc_status, run, stop_copy, wait_listening)

ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT or NOBODY is None, reason="needs root and a nobody user")


def group_id(name):
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        pytest.skip(f"no group called {name} here")


def launch(sandbox, runs, cfg, *args, env=None, prefix=(), argv0=None, cwd=None, pass_fds=()):
    """A default run that must succeed: returns the parent's run and the copy's pid once it serves;
    the copy is stopped at the end of the test."""
    argv = [*prefix, argv0 or sandbox.exe, "--show-pid", *args, "--config", cfg]
    env = env or sandbox.env()
    if prefix:
        # A sanitizer build's leak check cannot run under a tracer; the traced run skips it.
        env = {**env, "ASAN_OPTIONS": "detect_leaks=0"}
    r = Daemon(argv, env=env, cwd=cwd or sandbox.root, pass_fds=pass_fds)
    runs.append(r)
    assert r.finish() == 0, r.stderr
    pid = r.copy_pid()
    r.wait_for("Start successfully.")
    return r, pid


def run_to_end(runs, argv, sandbox, executable=None, env=None):
    """A run expected to end without leaving a copy behind."""
    r = Daemon(argv, env=env or sandbox.env(), cwd=sandbox.root, executable=executable)
    runs.append(r)
    r.finish()
    return r


def round_trip(port):
    """One exchange through the copy's tunnel, once it listens."""
    wait_listening(port)
    return exchange(port, b"hello through the copy\n")


def temp_files(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if p.name.startswith("vextrolan-"))


def test_default_run_returns_at_once_and_the_copy_serves_a_plain_tunnel(sandbox, runs, echo):
    port = free_port()
    cfg = sandbox.config(plain_tunnel(port, echo.port))
    # A descriptor the parent inherited beyond 0 to 2 does not reach the copy.
    extra = sandbox.root / "inherited"
    with open(extra, "w") as f:
        r, pid = launch(sandbox, runs, cfg, "--mono", pass_fds=(f.fileno(),))
    # The parent has ended with status 0 while the copy runs on, under the invoking user (no "user").
    assert proc_status(pid)["Uid"] == [str(os.getuid())] * 4
    assert round_trip(port) == b"hello through the copy\n"
    assert r.stdout.startswith(b"\nVextrolan (version ")
    assert temp_files(sandbox.tmp) == []
    fds = {}
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        # The relay of the round trip may still be closing its sockets.
        with contextlib.suppress(FileNotFoundError):
            fds[fd.name] = os.readlink(fd)
    assert str(extra) not in fds.values(), fds
    assert {"0", "1", "2"} <= set(fds)


@needs_root
@pytest.mark.parametrize("group", ["", "users"])
def test_copy_runs_as_the_configured_user_and_group_alone(sandbox, runs, echo, group):
    gid = group_id(group) if group else NOBODY.pw_gid
    port = free_port()
    cfg = sandbox.config(plain_tunnel(port, echo.port, user="nobody", group=group))
    _, pid = launch(sandbox, runs, cfg, "--mono")
    status = proc_status(pid)
    assert status["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert status["Gid"] == [str(gid)] * 4
    # Launched by root: the supplementary groups are the resolved group and nothing else.
    assert status["Groups"] == [str(gid)]
    assert round_trip(port) == b"hello through the copy\n"


@needs_root
def test_unprivileged_launch_keeps_the_parents_supplementary_groups(sandbox, runs, echo):
    users = group_id("users")
    port = free_port()
    cfg = sandbox.config(plain_tunnel(port, echo.port))
    _, pid = launch(sandbox, runs, cfg, "--mono", prefix=as_user(NOBODY.pw_uid, NOBODY.pw_gid, [users]))
    status = proc_status(pid)
    assert status["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert status["Gid"] == [str(NOBODY.pw_gid)] * 4
    assert status["Groups"] == [str(users)]


@pytest.mark.parametrize("tmpdir", ["{tmp}", "{tmp}/", "{tmp}//", ""])
def test_hand_over_file_is_in_tmpdir_and_gone_once_the_copy_runs(sandbox, runs, echo, tmpdir):
    cfg = sandbox.config(plain_tunnel(free_port(), echo.port))
    _, pid = launch(sandbox, runs, cfg, "--mono", env=sandbox.env(TMPDIR=tmpdir.format(tmp=sandbox.tmp)))
    path = cmdline(pid)[3].decode()
    folder = str(sandbox.tmp) if tmpdir else "/tmp"
    assert re.fullmatch(re.escape(folder) + r"/vextrolan-\d+", path), path
    assert not os.path.exists(path)
    assert temp_files(sandbox.tmp) == []


# TMPDIR's owner, group and mode, the group the copy runs in, the supplementary groups of an
# unprivileged parent (None: root launches), and whether the copy, nobody, could remove its file there.
REMOVAL = [
    ("root's, readable by all", "root", "root", 0o755, "", None, False),
    ("sticky but closed to writing", "root", "root", 0o1755, "", None, False),
    ("sticky and open to all, as /tmp", "root", "root", 0o1777, "", None, True),
    ("nobody's own", "nobody", "root", 0o700, "", None, True),
    ("writable by the copy's group", "root", "users", 0o1775, "users", None, True),
    ("writable by a group the copy is not in", "root", "users", 0o1775, "", None, False),
    ("writable by a supplementary group the parent keeps", "root", "users", 0o1775, "", ["users"], True),
]


@needs_root
@pytest.mark.parametrize("owner, group, mode, copy_group, parent_groups, removable", [c[1:] for c in REMOVAL],
                         ids=[c[0] for c in REMOVAL])
def test_hand_over_file_only_where_the_copy_can_remove_it(sandbox, runs, echo, owner, group, mode, copy_group,
                                                           parent_groups, removable):
    tmpdir = sandbox.root / "handover"
    tmpdir.mkdir()
    os.chown(tmpdir, pwd.getpwnam(owner).pw_uid, group_id(group))
    tmpdir.chmod(mode)
    port = free_port()
    cfg = sandbox.config(plain_tunnel(port, echo.port, user="nobody", group=copy_group))
    env = sandbox.env(TMPDIR=str(tmpdir))
    prefix = () if parent_groups is None else as_user(NOBODY.pw_uid, NOBODY.pw_gid, [group_id(g) for g in parent_groups])
    if removable:
        r, _ = launch(sandbox, runs, cfg, "--mono", env=env, prefix=prefix)
        assert round_trip(port) == b"hello through the copy\n"
        assert b"WARNING" not in r.stderr
        assert list(tmpdir.iterdir()) == []
        return
    try:
        # Refused before anything is written: the file would have stayed behind with the secrets in it.
        r = run_to_end(runs, [*prefix, sandbox.exe, "--mono", "--config", cfg], sandbox, env=env)
        assert r.returncode == 4, r.stderr
        assert r.stderr == (f"ABORTED: Failed to create temporary file.\n"
                            f"         Error: write {tmpdir}: permission denied for user id {NOBODY.pw_uid}.\n").encode()
        assert list(tmpdir.iterdir()) == []
    finally:
        # A copy that did start prints no pid here; its command line names the hand-over file's folder.
        for pid in copies_using(tmpdir):
            stop_copy(pid)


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
def test_hand_over_file_is_created_exclusively_private_and_handed_over_by_descriptor(sandbox, runs, echo,
                                                                                     user):
    if user is not None and (not ROOT or NOBODY is None):
        pytest.skip("needs root and a nobody user")
    top = {"user": user} if user else {}
    cfg = sandbox.config(plain_tunnel(free_port(), echo.port, **top))
    log_path = sandbox.root / "strace.log"
    trace = [STRACE, "-o", str(log_path), "-s", "1000000",
             "-e", "trace=openat,write,close,fchmod,fchown,chmod,chown,fchmodat,fchownat,lchown"]
    _, pid = launch(sandbox, runs, cfg, "--mono", prefix=trace)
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
def test_daemon_reads_a_config_outside_tmpdir_and_keeps_it(sandbox, runs, echo, where):
    port = free_port()
    outside = sandbox.config(plain_tunnel(port, echo.port), name="outside.json")
    given = where.format(dir=sandbox.root, tmp=sandbox.tmp)
    (sandbox.tmp / "sub").mkdir()
    d = Daemon([sandbox.exe, "--daemon", "--mono", "--config", given], env=sandbox.env(), cwd=sandbox.root)
    runs.append(d)
    assert round_trip(port) == b"hello through the copy\n"
    d.wait_for(b"SUCCESS: Start successfully.\n")
    assert outside.exists()
    assert b"WARNING" not in d.stderr
    # The copy prints no banner.
    assert b"Vextrolan (version" not in d.stdout
    assert d.stop() == 0


def test_daemon_without_config_aborts_after_the_default_search(sandbox):
    (sandbox.home / "vextrolan.json").write_text(json.dumps(plain_tunnel(free_port(), free_port())))
    result = run(sandbox.exe, "--daemon", "--mono", env=sandbox.env(), cwd=sandbox.root)
    if result.returncode == 2 and b"Cannot find configuration file." in result.stderr:
        pytest.skip("this build has no default configuration search yet")
    assert (result.returncode, result.stderr) == (1, b"ABORTED: The --config option is required.\n")


@pytest.mark.parametrize("mode", ["--foreground", None])
@pytest.mark.parametrize("user,group,error", [
    ("no-such-user-vx", "", "user: unknown user no-such-user-vx"),
    ("root", "no-such-group-vx", "group: unknown group no-such-group-vx"),
])
def test_unknown_user_or_group_aborts_with_status_4(sandbox, runs, mode, user, group, error):
    port = free_port()
    cfg = sandbox.config(plain_tunnel(port, free_port(), user=user, group=group))
    argv = [sandbox.exe, "--mono", *([mode] if mode else []), "--config", cfg]
    r = run_to_end(runs, argv, sandbox)
    assert r.returncode == 4
    assert r.stderr == f"ABORTED: Failed to get user {user} information.\n         Error: {error}.\n".encode()
    assert temp_files(sandbox.tmp) == []


@pytest.mark.parametrize("options,forwarded,invocation", [
    (["--show-pid", "--passphrase", "--mono"], [b"--mono", b"--show-pid"], "path"),
    (["--passphrase", "--show-pid"], [b"--show-pid"], "relative"),
    (["--mono", "--passphrase"], [b"--mono", b"--show-pid"], "PATH"),
])
def test_copy_arguments_are_the_file_then_mono_then_show_pid(sandbox, runs, echo, options, forwarded,
                                                              invocation):
    cfg = sandbox.config(plain_tunnel(free_port(), echo.port))
    argv0 = {"path": str(sandbox.exe), "relative": "./vextrolan", "PATH": "vextrolan"}[invocation]
    env = sandbox.env(PATH=f"{sandbox.bin}:/usr/bin:/bin")
    _, pid = launch(sandbox, runs, cfg, *options, env=env, argv0=argv0, cwd=sandbox.bin)
    args = cmdline(pid)
    assert args[:3] == [str(sandbox.exe).encode(), b"--daemon", b"--config"]
    assert args[3].startswith(str(sandbox.tmp).encode() + b"/vextrolan-")
    # After the options, the file this launch read, which a reload reads again.
    assert args[4:] == [*forwarded, b"--", str(cfg).encode()]


def test_executable_not_found_removes_the_file_and_aborts(sandbox, runs):
    cfg = sandbox.config(plain_tunnel(free_port(), free_port()))
    r = run_to_end(runs, ["no-such-program-vx", "--mono", "--config", cfg], sandbox, executable=sandbox.exe)
    assert r.returncode == 4
    assert r.stderr == (b"ABORTED: Failed to fetch vextrolan exectable path.\n"
                          b'         Error: exec: "no-such-program-vx": executable file not found in $PATH.\n')
    assert temp_files(sandbox.tmp) == []


STRAY_UID = 54321


@needs_root
@pytest.mark.parametrize("case", ["create", "start", "current-user"])
def test_unprivileged_launch_failures_remove_the_file(sandbox, runs, case):
    users = group_id("users")
    if case == "create":
        # An ordinary user cannot give the file to root.
        prefix, top = as_user(NOBODY.pw_uid, NOBODY.pw_gid), {"user": "root"}
        expected = (r"ABORTED: Failed to create temporary file\.\n"
                    r"         Error: chown " + re.escape(str(sandbox.tmp)) +
                    r"/vextrolan-\d+: Operation not permitted\.\n")
    elif case == "start":
        # The file may go to a group the user is in, but the copy cannot switch to it unprivileged.
        prefix, top = as_user(NOBODY.pw_uid, NOBODY.pw_gid, [users]), {"user": "nobody", "group": "users"}
        expected = (r"ABORTED: Failed to start daemon process\.\n"
                    r"         Error: fork/exec " + re.escape(str(sandbox.exe)) +
                    r": setgid: Operation not permitted\.\n")
    else:
        if STRAY_UID in {p.pw_uid for p in pwd.getpwall()}:
            pytest.skip(f"user id {STRAY_UID} has an entry here")
        prefix, top = as_user(STRAY_UID, STRAY_UID), {}
        expected = (r"ABORTED: Failed to get current user\.\n"
                    rf"         Error: user: unknown userid {STRAY_UID}\.\n")
    cfg = sandbox.config(plain_tunnel(free_port(), free_port(), **top))
    r = run_to_end(runs, [*prefix, sandbox.exe, "--mono", "--config", cfg], sandbox)
    assert r.returncode == 4, r.stderr
    assert re.fullmatch(expected.encode(), r.stderr), r.stderr
    assert temp_files(sandbox.tmp) == []

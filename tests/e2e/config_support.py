"""A sandbox for runs that look for their configuration: a copy of the binary in a scratch folder, an
own HOME and working directory, and stand-in getent and sh commands alone on PATH, so that nothing of
the machine's own home, user database or /etc takes part."""
import grp
import pathlib
import pwd
import shutil
import subprocess
import tempfile

from conftest import binary_path

SYSTEM_CONFIG = pathlib.Path("/etc/vextrolan/config.json")


class Sandbox:
    def __init__(self):
        # Under /tmp and readable by all, so that an unprivileged user can run the copy too.
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="vextrolan-config-", dir="/tmp"))
        self.root.chmod(0o755)
        self.bin = self.mkdir("bin")
        self.stubs = self.mkdir("stubs")
        self.home = self.mkdir("home")
        self.work = self.mkdir("work")
        self.exe = self.bin / "vextrolan"
        shutil.copy2(binary_path(), self.exe)
        self.exe.chmod(0o755)

    def mkdir(self, rel):
        path = self.root / rel
        path.mkdir(parents=True, exist_ok=True)
        path.chmod(0o755)
        return path

    def write(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        path.chmod(0o644)
        return path

    def stub(self, name, body):
        """A stand-in command; only the shell's builtins are available to its body."""
        path = self.stubs / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return path

    def run(self, *args, home=None, argv0=None, user=None, cwd=None):
        env = {"PATH": str(self.stubs)}
        if home is not None:
            env["HOME"] = str(home)
        cmd = [str(argv0 or self.exe), *args]
        if user is not None:
            cmd = ["/usr/bin/setpriv", f"--reuid={user}", f"--regid={user_group(user)}", "--clear-groups", "--",
                   str(self.exe), *args]
            argv0 = None
        return subprocess.run(cmd, executable=None if argv0 is None else str(self.exe), env=env,
                              cwd=str(cwd or self.work), capture_output=True, stdin=subprocess.DEVNULL, timeout=20)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def user_group(user):
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


def minimal_config(user="probe"):
    return '{"user": "%s", "tunnels": []}\n' % user

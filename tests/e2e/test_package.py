"""The Debian package as an operator meets it: its files, lintian, and an install, an upgrade over a
running daemon, a remove and a purge."""
import gzip
import os
import pathlib
import pwd
import re
import grp
import shutil
import stat
import subprocess

import pytest

from helpers import ROOT, Daemon, run

UNIT = "lib/systemd/system/vextrolan.service"
CONFFILE = "etc/vextrolan/config.json"
DOC = "usr/share/doc/vextrolan"


@pytest.fixture(scope="module")
def package(vextrolan, tmp_path_factory):
    config = vextrolan.parent / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip("the binary was not built by this project's CMake build")
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "--config", str(config), "-G", "DEB", "-B", str(out)], check=True,
                   capture_output=True, cwd=out)
    debs = list(out.glob("vextrolan_*.deb"))
    assert len(debs) == 1
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True)
    control = out / "control"
    subprocess.run(["dpkg-deb", "-e", str(debs[0]), str(control)], check=True)
    return debs[0], root, control


# (path in the package, what it is): "exe" an executable, "gz" compressed by gzip -n, "file" plain.
CONTENTS = [
    ("usr/bin/vextrolan", "exe"),
    ("usr/bin/vextrolan-check", "exe"),
    ("usr/share/man/man1/vextrolan.1.gz", "gz"),
    ("usr/share/man/man1/vextrolan-check.1.gz", "gz"),
    (f"{DOC}/changelog.Debian.gz", "gz"),
    (f"{DOC}/copyright", "file"),
    (f"{DOC}/examples/tls-front.json", "file"),
    (f"{DOC}/examples/tunnels/web.json", "file"),
    (f"{DOC}/examples/vextrolan.service", "file"),
    (f"{DOC}/examples/make-demo-certs", "exe"),
    ("usr/share/lintian/overrides/vextrolan", "file"),
    (UNIT, "file"),
    (CONFFILE, "file"),
]


@pytest.mark.parametrize("path, kind", CONTENTS, ids=[c[0] for c in CONTENTS])
def test_package_holds(package, path, kind):
    _, root, _ = package
    item = root / path
    assert item.is_file(), path
    mode = stat.S_IMODE(item.stat().st_mode)
    assert mode == (0o755 if kind == "exe" else 0o644), oct(mode)
    if kind == "gz":
        head = item.read_bytes()[:10]
        # gzip -n: no file name (FLG bit 3) and no time stamp (bytes 4-7).
        assert head[:2] == b"\x1f\x8b" and not head[3] & 0x08 and head[4:8] == b"\0\0\0\0"
        gzip.decompress(item.read_bytes())


def test_package_leaves_out_what_must_not_ship(package):
    _, root, _ = package
    # Demo certificates (private keys) and uncompressed manual pages.
    assert not (root / DOC / "examples/certs").exists()
    assert not list((root / "usr/share/man/man1").glob("*.1"))
    assert not (root / DOC / "vextrolan.service").exists()


def test_control_files(package):
    _, _, control = package
    assert (control / "conffiles").read_text() == "/etc/vextrolan/config.json\n"
    fields = (control / "control").read_text()
    depends = next(line for line in fields.splitlines() if line.startswith("Depends:"))
    assert "adduser" in depends and "libssl3" in depends
    assert "Version: 1.1-1\n" in fields
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script


def test_unit_checks_before_it_starts_and_is_not_enabled(package):
    _, root, _ = package
    unit = (root / UNIT).read_text()
    assert "\nExecStartPre=/usr/bin/vextrolan-check --no-bind --config /etc/vextrolan/config.json\n" in unit
    assert "\nType=notify\n" in unit and "\nNotifyAccess=main\n" in unit and "\nUser=vextrolan\n" in unit
    assert "AmbientCapabilities=CAP_NET_BIND_SERVICE" in unit
    # Enabling is the operator's step; no maintainer script does it.
    _, _, control = package
    for script in ("postinst", "prerm", "postrm"):
        code = [line for line in (control / script).read_text().splitlines() if not line.lstrip().startswith("#")]
        assert not [line for line in code if "enable" in line or " start " in line], script


def test_copyright_is_machine_readable(package):
    _, root, _ = package
    text = (root / DOC / "copyright").read_text()
    assert text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "\nFiles: *\n" in text and "\nLicense: Expat\n" in text


def test_shipped_configuration_passes_the_check_and_starts_the_daemon(package):
    _, root, _ = package
    p = run(root / "usr/bin/vextrolan-check", "--config", str(root / CONFFILE))
    assert p.returncode == 0, p.stdout
    assert p.stdout.decode() == f"{root / CONFFILE}: 0 tunnels, 0 errors, 0 warnings\n"
    # With no tunnel the daemon starts and waits for its signal, as it does under the service.
    with Daemon.foreground(root / "usr/bin/vextrolan", root / CONFFILE) as d:
        d.started()
        assert d.stop() == 0


def sanitized(vextrolan):
    """A sanitizer build, which goes without the hardening flags (they do not mix with the
    sanitizers' runtimes)."""
    text = pathlib.Path(vextrolan).read_bytes()
    return b"__asan_init" in text or b"__tsan_init" in text


def merged_string_artifact(tag):
    """A spelling tag for a "word" that no source file holds: the compiler lays string constants side
    by side (some of them without their terminating zero), and lintian reads across the seams, as in
    "AReady". Which seams there are changes from build to build; a misspelled word of the program's
    own stands in a source file and is still reported."""
    m = re.match(r"I: vextrolan: spelling-error-in-binary (\S+) ", tag)
    if not m:
        return False
    word = re.compile(rf"\b{re.escape(m.group(1))}\b")
    return not any(word.search(f.read_text(errors="replace")) for f in (ROOT / "src").rglob("*.[ch]*"))


def test_lintian_reports_nothing_but_the_missing_upload_bug(package, vextrolan):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    if sanitized(vextrolan):
        pytest.skip("a sanitizer build is not hardened, so lintian says so; the normal build is checked")
    deb, _, _ = package
    # Every level, informational and pedantic tags included (hardening among them).
    p = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                        "--tag-display-limit", "0", str(deb)], capture_output=True, text=True)
    tags = [line for line in p.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:", "X:")
            and not merged_string_artifact(line)]
    # The package is not uploaded to Debian, so there is no bug for its first upload to close.
    assert tags == ["W: vextrolan: initial-upload-closes-no-bugs [usr/share/doc/vextrolan/changelog.Debian.gz:1]"], \
        "\n".join(tags)
    assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.parametrize("name", ["vextrolan", "vextrolan-check"])
def test_binaries_are_hardened(package, vextrolan, name):
    if sanitized(vextrolan):
        pytest.skip("a sanitizer build goes without the hardening flags; the normal build is checked")
    _, root, _ = package
    binary = str(root / "usr/bin" / name)
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    assert "BIND_NOW" in dynamic and "Flags: NOW PIE" in dynamic, dynamic
    headers = subprocess.run(["readelf", "-lW", binary], capture_output=True, text=True, check=True).stdout
    assert "GNU_RELRO" in headers
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", binary], capture_output=True, text=True,
                             check=True).stdout
    # Fortified calls and the stack protector leave their functions among the imports.
    assert "__stack_chk_fail" in symbols
    assert [s for s in symbols.split() if s.startswith("__") and "_chk@" in s and "stack" not in s], symbols


@pytest.fixture(scope="module")
def packaged_examples(package, tmp_path_factory):
    """A copy of the packaged examples with the demo certificates made by the script shipped beside them."""
    _, root, _ = package
    work = tmp_path_factory.mktemp("packaged") / "examples"
    shutil.copytree(root / DOC / "examples", work)
    p = subprocess.run([str(work / "make-demo-certs")], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == (f"Demo certificates in {work}/certs (CA: ca.pem; server: server.pem for localhost; "
                        "client: client.pem; pass phrase of server-encrypted.key: demo).\n")
    return work


PACKAGED_EXAMPLES = sorted(p.name for p in (ROOT / "examples").glob("*.json"))


@pytest.mark.parametrize("name", PACKAGED_EXAMPLES)
def test_packaged_example_names_only_what_the_package_ships(package, packaged_examples, name):
    _, root, _ = package
    p = run(root / "usr/bin/vextrolan-check", "--no-bind", "--config", packaged_examples / name)
    assert p.returncode == 0, p.stdout
    summary = p.stdout.decode().splitlines()[-1]
    assert summary.startswith(f"{packaged_examples / name}: ") and ", 0 errors, " in summary, p.stdout


def dpkg(*args):
    return subprocess.run(["dpkg", *args], capture_output=True, text=True)


class FakeSystemd:
    """Runs dpkg as if systemd ran: in a mount namespace of its own /run/systemd/system exists, and
    systemctl and deb-systemd-invoke earlier in PATH record their arguments instead of acting."""

    def __init__(self, folder):
        self.bin = folder / "bin"
        self.bin.mkdir()
        self.log = folder / "calls"
        for name in ("systemctl", "deb-systemd-invoke"):
            fake = self.bin / name
            fake.write_text(f'#!/bin/sh\necho "{name} $*" >> {self.log}\n')
            fake.chmod(0o755)

    def dpkg(self, *args):
        """Runs dpkg; returns the completed process and the calls its maintainer scripts made."""
        self.log.write_text("")
        script = "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec \"$@\""
        env = dict(os.environ, PATH=f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin")
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", "dpkg",
                            *args], capture_output=True, text=True, env=env)
        return p, self.log.read_text().splitlines()


def mode_of(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name


@pytest.fixture(scope="module")
def newer_package(package, tmp_path_factory):
    """The same package as version 1.1-2."""
    deb, _, _ = package
    work = tmp_path_factory.mktemp("newer")
    tree = work / "tree"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    control.write_text(control.read_text().replace("Version: 1.1-1\n", "Version: 1.1-2\n"))
    newer = work / "vextrolan_1.1-2_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(newer)], check=True, capture_output=True)
    return newer


@pytest.fixture(scope="module")
def systemd(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    fake = FakeSystemd(tmp_path_factory.mktemp("systemd"))
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if p.returncode != 0:
        pytest.skip("no mount namespace here: " + p.stderr.decode().strip())
    return fake


@pytest.fixture(scope="module")
def installed(package, systemd):
    """The package installed on this machine, with what its postinst asked of systemd; purged after."""
    if dpkg("-s", "vextrolan").returncode == 0 or pathlib.Path("/etc/vextrolan").exists():
        pytest.skip("vextrolan is installed or configured on this machine already")
    deb, _, _ = package
    try:
        p, calls = systemd.dpkg("-i", str(deb))
        assert p.returncode == 0, p.stdout + p.stderr
        yield calls
    finally:
        if dpkg("-s", "vextrolan").returncode == 0 or pathlib.Path("/etc/vextrolan").exists():
            dpkg("-P", "vextrolan")
        if subprocess.run(["dpkg-statoverride", "--list", "/" + CONFFILE], capture_output=True).returncode == 0:
            subprocess.run(["dpkg-statoverride", "--remove", "/" + CONFFILE], check=True)


def test_install_creates_the_user_and_a_configuration_only_it_reads(installed):
    user = pwd.getpwnam("vextrolan")
    assert user.pw_uid < 1000 and user.pw_shell in ("/usr/sbin/nologin", "/bin/false")
    assert grp.getgrgid(user.pw_gid).gr_name == "vextrolan"
    assert mode_of("/etc/vextrolan") == (0o750, "root", "vextrolan")
    # It may hold pass phrases.
    assert mode_of("/" + CONFFILE) == (0o640, "root", "vextrolan")
    assert os.stat("/usr/bin/vextrolan-check").st_mode & stat.S_IXOTH
    # A first install neither enables nor starts the service.
    assert installed == ["systemctl --system daemon-reload"]
def test_installed_check_passes_as_the_service_user(installed):
    p = subprocess.run(["runuser", "-u", "vextrolan", "--", "/usr/bin/vextrolan-check", "--no-bind",
                        "--config", "/etc/vextrolan/config.json"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout == "/etc/vextrolan/config.json: 0 tunnels, 0 errors, 0 warnings (listen addresses not bound)\n"


def test_installed_unit_verifies(installed):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    p = subprocess.run(["systemd-analyze", "verify", "/" + UNIT], capture_output=True, text=True,
                       env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    if p.returncode != 0 and "Failed to initialize" in p.stderr:
        pytest.skip("systemd-analyze cannot run here: " + p.stderr.strip())
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""


def test_upgrade_restarts_a_running_daemon_and_keeps_the_operators_mode(installed, systemd, newer_package):
    os.chmod("/" + CONFFILE, 0o600)
    with Daemon.foreground("/usr/bin/vextrolan", "/" + CONFFILE) as d:
        d.started()
        p, calls = systemd.dpkg("-i", str(newer_package))
        assert p.returncode == 0, p.stdout + p.stderr
        # The old package's prerm does not stop it; once the new binary is in place the service is
        # restarted if it runs, and only then.
        assert calls == ["systemctl --system daemon-reload", "systemctl --system daemon-reload",
                         "deb-systemd-invoke try-restart vextrolan.service"]
        # Why: the running process's binary is gone, and only a restart puts the new one in its place.
        assert d.proc.poll() is None
        assert os.readlink(f"/proc/{d.proc.pid}/exe") == "/usr/bin/vextrolan (deleted)"
        assert d.stop() == 0
    assert "Version: 1.1-2\n" in dpkg("-s", "vextrolan").stdout
    assert mode_of("/" + CONFFILE) == (0o600, "root", "vextrolan")
    assert mode_of("/etc/vextrolan") == (0o750, "root", "vextrolan")


def test_reinstall_keeps_a_mode_the_operator_registered(installed, systemd, newer_package):
    # Even the mode dpkg unpacks the file with is the operator's when dpkg-statoverride holds it.
    subprocess.run(["dpkg-statoverride", "--update", "--add", "root", "root", "0644", "/" + CONFFILE], check=True)
    try:
        p, _ = systemd.dpkg("-i", str(newer_package))
        assert p.returncode == 0, p.stdout + p.stderr
        assert mode_of("/" + CONFFILE) == (0o644, "root", "root")
    finally:
        subprocess.run(["dpkg-statoverride", "--remove", "/" + CONFFILE], check=True)
        os.chown("/" + CONFFILE, 0, grp.getgrnam("vextrolan").gr_gid)
        os.chmod("/" + CONFFILE, 0o640)


def test_remove_keeps_the_configuration_and_purge_takes_it_but_not_the_user(installed, systemd):
    p, calls = systemd.dpkg("-r", "vextrolan")
    assert p.returncode == 0, p.stdout + p.stderr
    assert calls == ["deb-systemd-invoke stop vextrolan.service", "systemctl --system daemon-reload"]
    assert not os.path.exists("/usr/bin/vextrolan") and not os.path.exists("/" + UNIT)
    assert os.path.isfile("/etc/vextrolan/config.json")
    p = dpkg("-P", "vextrolan")
    assert p.returncode == 0, p.stdout + p.stderr
    assert not os.path.exists("/etc/vextrolan")
    assert subprocess.run(["dpkg-statoverride", "--list", "/etc/vextrolan"], capture_output=True).returncode == 1
    pwd.getpwnam("vextrolan")
    assert dpkg("-s", "vextrolan").returncode != 0

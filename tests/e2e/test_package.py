"""The Debian package as an operator meets it: its files, lintian, and an install, remove and purge."""
import gzip
import os
import pathlib
import pwd
import grp
import shutil
import stat
import subprocess

import pytest

from helpers import Daemon, run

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


def test_lintian_reports_no_error(package):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    deb, _, _ = package
    p = subprocess.run(["lintian", "--pedantic", "--info", "--no-tag-display-limit", str(deb)],
                       capture_output=True, text=True)
    tags = [line for line in p.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:", "X:")]
    errors = [line for line in tags if line.startswith("E:")]
    assert errors == [], "\n".join(tags)
    assert p.returncode == 0, p.stdout + p.stderr


def dpkg(*args):
    return subprocess.run(["dpkg", *args], capture_output=True, text=True)


@pytest.fixture(scope="module")
def installed(package):
    """The package installed on this machine (twice, so postinst meets its own user), purged after."""
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if dpkg("-s", "vextrolan").returncode == 0 or pathlib.Path("/etc/vextrolan").exists():
        pytest.skip("vextrolan is installed or configured on this machine already")
    deb, _, _ = package
    try:
        for _ in range(2):
            p = dpkg("-i", str(deb))
            assert p.returncode == 0, p.stdout + p.stderr
        yield deb
    finally:
        if dpkg("-s", "vextrolan").returncode == 0 or pathlib.Path("/etc/vextrolan").exists():
            dpkg("-P", "vextrolan")


def test_install_creates_the_user_and_a_directory_only_it_reads(installed):
    user = pwd.getpwnam("vextrolan")
    assert user.pw_uid < 1000 and user.pw_shell in ("/usr/sbin/nologin", "/bin/false")
    assert grp.getgrgid(user.pw_gid).gr_name == "vextrolan"
    st = os.stat("/etc/vextrolan")
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o750, 0, user.pw_gid)
    assert os.stat("/usr/bin/vextrolan-check").st_mode & stat.S_IXOTH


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


def test_remove_keeps_the_configuration_and_purge_takes_it_but_not_the_user(installed):
    p = dpkg("-r", "vextrolan")
    assert p.returncode == 0, p.stdout + p.stderr
    assert not os.path.exists("/usr/bin/vextrolan") and not os.path.exists("/" + UNIT)
    assert os.path.isfile("/etc/vextrolan/config.json")
    p = dpkg("-P", "vextrolan")
    assert p.returncode == 0, p.stdout + p.stderr
    assert not os.path.exists("/etc/vextrolan")
    assert subprocess.run(["dpkg-statoverride", "--list", "/etc/vextrolan"], capture_output=True).returncode == 1
    pwd.getpwnam("vextrolan")
    assert dpkg("-s", "vextrolan").returncode != 0

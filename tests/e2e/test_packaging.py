"""Packaging and operations: the Debian package, the systemd unit and the manual page."""
import shutil
import subprocess

import pytest

from helpers import ROOT, run


def test_debian_package_installs_a_working_binary(vextrolan, tmp_path):
    build_dir = vextrolan.parent
    config = build_dir / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip("the binary was not built by this project's CMake build")
    subprocess.run(["cpack", "--config", str(config), "-G", "DEB", "-B", str(tmp_path)], check=True,
                   capture_output=True, cwd=tmp_path)
    debs = list(tmp_path.glob("vextrolan_*.deb"))
    assert len(debs) == 1
    info = subprocess.run(["dpkg-deb", "-I", str(debs[0])], check=True, capture_output=True, text=True).stdout
    depends = next(line for line in info.splitlines() if line.strip().startswith("Depends:"))
    assert "libc6" in depends and "libstdc++6" in depends and "libssl3" in depends
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True)
    for item in ("usr/share/man/man1/vextrolan.1.gz", "usr/share/doc/vextrolan/examples/vextrolan.service"):
        assert (root / item).is_file(), item
    p = run(root / "usr/bin/vextrolan", "--version", "--mono")
    assert p.returncode == 0
    assert p.stdout == b"\nVextrolan (version 1.1, build 6137)\n\n\n"


@pytest.mark.parametrize("page", ["vextrolan.1", "vextrolan-check.1"])
def test_manual_page_renders_without_warnings(page):
    p = subprocess.run(["groff", "-ww", "-z", "-man", str(ROOT / "man" / page)], capture_output=True)
    assert p.returncode == 0
    assert p.stderr == b""


def test_systemd_unit_verifies(vextrolan, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = (ROOT / "examples/vextrolan.service").read_text()
    assert "ExecStart=/usr/bin/vextrolan --foreground --mono --config /etc/vextrolan/config.json" in unit
    assert "ExecReload=/bin/kill -HUP $MAINPID" in unit
    copy = tmp_path / "vextrolan.service"
    copy.write_text(unit.replace("/usr/bin/vextrolan", str(vextrolan)))
    # The unit names its manual page; let the check find the one in the tree.
    (tmp_path / "man/man1").mkdir(parents=True)
    shutil.copy(ROOT / "man/vextrolan.1", tmp_path / "man/man1")
    p = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True,
                       env={"MANPATH": str(tmp_path / "man"), "PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""

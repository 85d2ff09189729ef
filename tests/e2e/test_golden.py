"""Golden output of every shipped example: what --showcfg prints and what the hand-over file carries
must stay byte for byte what the release of golden/ produced, for configurations that use no newer keys.

Each example is staged in a scratch folder (examples/ without its certs/, plus the fixed certificates
of golden/certs/ as certs/) twice:
  shown/     as shipped, for `--showcfg --mono --config FILE`;
  launched/  for a default run: every port N becomes 20000 + N % 10000, every "" or 0.0.0.0 address
             127.0.0.1, and the top-level "user" is "nobody" (replaced, or added after the opening
             brace), so that the copy cannot remove its hand-over file from a TMPDIR only root may
             change; "demo\\n" is written to standard input for the pass phrase prompt.
Before comparing, the scratch folder's path becomes @SCRATCH@ and the version banner line
"Vextrolan (version ...)" becomes "Vextrolan (version @BANNER@)".

To regenerate (as root, with a nobody user) with the binary of the release the goldens stand for:
  cd tests/e2e && VEXTROLAN_REGENERATE_GOLDEN=/path/to/vextrolan python3 -m pytest -q test_golden.py
which writes golden/<example>.showcfg and golden/<example>.handover instead of comparing.
golden/certs/ came from `DEMO_CERT_DAYS=36500 scripts/make-demo-certs tests/e2e/golden/certs`.
"""
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from helpers import NOBODY, ROOT, Sandbox, cmdline, stop_copy

EXAMPLES = ROOT / "examples"
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"
CERTS = GOLDEN / "certs"
# Examples of keys newer than the release golden/ stands for; their display and hand-over are
# checked where those keys are tested.
NEWER = {"metrics"}
NAMES = sorted(p.stem for p in EXAMPLES.glob("*.json") if p.stem not in NEWER)
REGENERATE = os.environ.get("VEXTROLAN_REGENERATE_GOLDEN")

_BANNER = re.compile(rb"^Vextrolan \(version [^\n]*\)$", re.M)
_PORT = re.compile(r'("port"\s*:\s*)(\d+)')
_ANY_ADDRESS = re.compile(r'("address"\s*:\s*)"(?:0\.0\.0\.0)?"')
_USER = re.compile(r'"user"\s*:\s*"(?:[^"\\]|\\.)*"')
_PID = re.compile(rb"Vextrolan PID: (\d+)")
_NOT_REMOVED = b"Failed to delete temporary configuration file"


@pytest.fixture
def binary(vextrolan):
    return pathlib.Path(REGENERATE).resolve() if REGENERATE else vextrolan


@pytest.fixture
def scratch(binary):
    s = Sandbox(binary)
    yield s
    s.close()


def stage(dest):
    # A make-demo-certs run leaves random certificates in examples/certs/: never the golden ones.
    shutil.copytree(EXAMPLES, dest, ignore=lambda d, names: ["certs"] if pathlib.Path(d) == EXAMPLES else [])
    shutil.copytree(CERTS, dest / "certs")
    for p in dest.rglob("*"):
        p.chmod(0o755 if p.is_dir() else 0o644)
    return dest


def with_user_nobody(text):
    if _USER.search(text):
        return _USER.sub('"user": "nobody"', text, count=1)
    offset = 0
    for line in text.splitlines(keepends=True):
        if not line.lstrip().startswith(("#", "//")) and "{" in line:
            at = offset + line.index("{") + 1
            return text[:at] + '\n    "user": "nobody",' + text[at:]
        offset += len(line)
    raise AssertionError("no opening brace")


def stage_for_launch(dest, name):
    stage(dest)
    for f in dest.rglob("*.json"):
        text = f.read_text()
        # Fixed, unusual ports below the ephemeral range; loopback only.
        text = _PORT.sub(lambda m: f"{m.group(1)}{20000 + int(m.group(2)) % 10000}", text)
        text = _ANY_ADDRESS.sub(r'\g<1>"127.0.0.1"', text)
        if f.name == f"{name}.json" and f.parent == dest:
            text = with_user_nobody(text)
        f.write_text(text)
    return dest / f"{name}.json"


def normalise(data, scratch):
    data = data.replace(str(scratch.root).encode(), b"@SCRATCH@")
    return _BANNER.sub(b"Vextrolan (version @BANNER@)", data, count=1)


def check(kind, name, data):
    path = GOLDEN / f"{name}.{kind}"
    if REGENERATE:
        path.write_bytes(data)
        return
    assert path.exists(), f"no golden {path.name}; see this file's docstring to make it"
    expected = path.read_bytes()
    if data != expected:
        # The line-wise diff shows where; the byte comparison below is what decides.
        assert data.decode(errors="replace").splitlines() == expected.decode(errors="replace").splitlines()
    assert data == expected


@pytest.mark.parametrize("name", NAMES)
def test_showcfg_output_matches_golden(scratch, name):
    config = stage(scratch.root / "shown") / f"{name}.json"
    p = subprocess.run([str(scratch.exe), "--showcfg", "--mono", "--config", str(config)], capture_output=True,
                       stdin=subprocess.DEVNULL, env=scratch.env(), cwd=scratch.root, timeout=20)
    assert p.returncode == 0, p.stderr
    assert p.stderr == b""
    check("showcfg", name, normalise(p.stdout, scratch))


@pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None,
                    reason="capturing the hand-over file needs root and a nobody user")
@pytest.mark.parametrize("name", NAMES)
def test_hand_over_file_matches_golden(scratch, name):
    config = stage_for_launch(scratch.root / "launched", name)
    # Root's folder: the copy, running as nobody, reads its file but cannot remove it.
    locked = scratch.root / "locked"
    locked.mkdir(mode=0o755)
    out, err = scratch.root / "stdout", scratch.root / "stderr"
    pid = None
    try:
        # Output into files: the copy keeps the parent's descriptors open.
        with open(out, "wb") as o, open(err, "wb") as e:
            rc = subprocess.run([str(scratch.exe), "--show-pid", "--mono", "--config", str(config)], input=b"demo\n",
                                stdout=o, stderr=e, env=scratch.env(TMPDIR=str(locked)), cwd=scratch.root,
                                timeout=20).returncode
        assert rc == 0, err.read_bytes()
        # The copy prints its pid, then reads its file and tries to remove it; read what it left then.
        deadline = time.monotonic() + 10
        while True:
            m = _PID.search(out.read_bytes())
            pid = int(m.group(1)) if m else None
            if pid is not None and _NOT_REMOVED in err.read_bytes():
                break
            assert time.monotonic() < deadline, (out.read_bytes(), err.read_bytes())
            time.sleep(0.05)
        files = sorted(locked.iterdir())
        assert len(files) == 1, files
        check("handover", name, normalise(files[0].read_bytes(), scratch))
    finally:
        # Also a copy whose pid line never came: its command line names this test's folder.
        for p in {pid} - {None} | copies_using(locked):
            stop_copy(p)


def copies_using(folder):
    found = set()
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                args = cmdline(int(d.name))
            except OSError:
                continue
            if b"--daemon" in args and any(str(folder).encode() in a for a in args):
                found.add(int(d.name))
    return found


def test_every_golden_belongs_to_an_example():
    stale = sorted(p.name for p in GOLDEN.iterdir() if p.is_file() and p.stem not in NAMES)
    assert stale == []

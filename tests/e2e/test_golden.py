"""Golden output of every shipped example: what --showcfg prints and what the hand-over file carries
must stay byte for byte what the release of golden/ produced, for configurations that use no newer keys.

Each example is staged in the test's sandbox, a scratch folder (examples/ without its certs/, plus
the fixed certificates of golden/certs/ as certs/), twice:
  shown/     as shipped, for `--showcfg --mono --config FILE`;
  launched/  for a default run: every port N becomes 20000 + N % 10000, every "" or 0.0.0.0 address
             127.0.0.1, and the top-level "user" is "nobody" (replaced, or added after the opening
             brace); "demo\\n" is written to standard input for the pass phrase prompt. The hand-over
             file's bytes are read from the parent's writes into it, traced by strace, since the copy
             removes the file and a launch writes none where the copy could not.
Before comparing, the sandbox's path becomes @SCRATCH@ and the version banner line
"Vextrolan (version ...)" becomes "Vextrolan (version @BANNER@)".

To regenerate (as root, with a nobody user and strace) with the binary of the release the goldens stand for:
  cd tests/e2e && VEXTROLAN_REGENERATE_GOLDEN=/path/to/vextrolan python3 -m pytest -q test_golden.py
which writes golden/<example>.showcfg and golden/<example>.handover instead of comparing.
golden/certs/ came from `DEMO_CERT_DAYS=36500 scripts/make-demo-certs tests/e2e/golden/certs`.
"""
import os
import pathlib
import re
import shutil

import pytest

from helpers import NOBODY, ROOT, STRACE, Daemon, copies_using, run, stop_copy

EXAMPLES = ROOT / "examples"
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"
CERTS = GOLDEN / "certs"
# Examples that use keys newer than the release of golden/ have no golden output to match.
NEWER_KEYS = {"internet-facing", "metrics"}
NAMES = sorted(p.stem for p in EXAMPLES.glob("*.json") if p.stem not in NEWER_KEYS)
REGENERATE = os.environ.get("VEXTROLAN_REGENERATE_GOLDEN")

_BANNER = re.compile(rb"^Vextrolan \(version [^\n]*\)$", re.M)
_PORT = re.compile(r'("port"\s*:\s*)(\d+)')
_ANY_ADDRESS = re.compile(r'("address"\s*:\s*)"(?:0\.0\.0\.0)?"')
_USER = re.compile(r'"user"\s*:\s*"(?:[^"\\]|\\.)*"')
# The calls on the hand-over file as `strace -xx` prints them, every byte of a string as \xHH.
_OPENAT = re.compile(r'^openat\(AT_FDCWD, "((?:\\x[0-9a-f]{2})*)", .*\) += (\d+)$')
_WRITE = re.compile(r'^write\((\d+), "((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?, \d+\) += (\d+)$')
_CLOSE = re.compile(r'^close\((\d+)\) += ')


@pytest.fixture(scope="module")
def vextrolan(vextrolan):
    """The binary under test, or the release's when regenerating; the sandbox copies this one."""
    return pathlib.Path(REGENERATE).resolve() if REGENERATE else vextrolan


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


def normalise(data, sandbox):
    data = data.replace(str(sandbox.root).encode(), b"@SCRATCH@")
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
def test_showcfg_output_matches_golden(sandbox, name):
    config = stage(sandbox.root / "shown") / f"{name}.json"
    p = run(sandbox.exe, "--showcfg", "--mono", "--config", config, env=sandbox.env(), cwd=sandbox.root)
    assert p.returncode == 0, p.stderr
    assert p.stderr == b""
    check("showcfg", name, normalise(p.stdout, sandbox))


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def hand_over_bytes(log, folder):
    """What the traced process wrote into the one file it opened in folder, in order."""
    fd, data = None, b""
    for line in log.splitlines():
        if fd is None:
            m = _OPENAT.match(line)
            if m and unhex(m.group(1)).startswith(str(folder).encode() + b"/vextrolan-"):
                fd = m.group(2)
        elif (m := _WRITE.match(line)) and m.group(1) == fd:
            data += unhex(m.group(2))[:int(m.group(3))]
        elif (m := _CLOSE.match(line)) and m.group(1) == fd:
            return data
    raise AssertionError(f"no hand-over file written in {folder}")


@pytest.mark.skipif(os.geteuid() != 0 or NOBODY is None or STRACE is None,
                    reason="capturing the hand-over file needs root, a nobody user and strace")
@pytest.mark.parametrize("name", NAMES)
def test_hand_over_file_matches_golden(sandbox, runs, name):
    config = stage_for_launch(sandbox.root / "launched", name)
    log = sandbox.root / "strace.log"
    trace = [STRACE, "-o", str(log), "-xx", "-s", "100000000", "-e", "trace=openat,write,close"]
    # A sanitizer build's leak check cannot run under a tracer. Output into files: the copy keeps the
    # parent's descriptors open.
    d = Daemon([*trace, sandbox.exe, "--show-pid", "--mono", "--config", config], stdin=b"demo\n",
               env={**sandbox.env(), "ASAN_OPTIONS": "detect_leaks=0"}, cwd=sandbox.root)
    runs.append(d)
    try:
        assert d.finish() == 0, d.stderr
        d.copy_pid()
        check("handover", name, normalise(hand_over_bytes(log.read_text(), sandbox.tmp), sandbox))
    finally:
        # Also a copy whose pid line never came: its command line names this test's folder.
        d.stop_copy()
        for p in copies_using(sandbox.tmp):
            stop_copy(p)


def test_every_golden_belongs_to_an_example():
    stale = sorted(p.name for p in GOLDEN.iterdir() if p.is_file() and p.stem not in NAMES)
    assert stale == []

"""Shared fixtures: the binary under test and a way to run it."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def binary_path():
    return pathlib.Path(os.environ.get("VEXTROLAN_BIN", ROOT / "build" / "vextrolan")).resolve()


@pytest.fixture(scope="session")
def vextrolan():
    path = binary_path()
    if not path.exists():
        pytest.fail(f"binary not built: {path}")
    return path


def run(binary, *args, timeout=20, **kwargs):
    """Runs the program to its end and returns the completed process (bytes)."""
    return subprocess.run([str(binary), *args], capture_output=True, timeout=timeout,
                          stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)

"""Fixtures of the end-to-end suites: the binary under test, one PKI for the whole run, backends,
the daemon started on a configuration, and the sandbox. Everything a test starts is ended by pid or
closed when the test ends."""
import os
import pathlib

import pytest

from helpers import ROOT, Backend, Daemon, Sandbox, SServer, write_config
from pki import Pki

# The runs' output is compared byte for byte: a caller's NO_COLOR or journal must not change it.
for _name in ("NO_COLOR", "JOURNAL_STREAM"):
    os.environ.pop(_name, None)


@pytest.fixture(scope="session")
def vextrolan():
    path = pathlib.Path(os.environ.get("VEXTROLAN_BIN", ROOT / "build" / "vextrolan")).resolve()
    if not path.exists():
        pytest.fail(f"binary not built: {path}")
    return path


@pytest.fixture(scope="session")
def check_bin(vextrolan):
    path = pathlib.Path(os.environ.get("VEXTROLAN_CHECK_BIN", vextrolan.parent / "vextrolan-check")).resolve()
    if not path.exists():
        pytest.fail(f"check binary not built: {path}")
    return path


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The run's throwaway PKI; special certificates and keys are made from it on first use."""
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def sandbox(vextrolan):
    box = Sandbox(vextrolan)
    yield box
    box.close()


@pytest.fixture
def runs():
    """Runs of the program a test started (Daemon objects); each is closed at the end of the test."""
    started = []
    yield started
    for d in reversed(started):
        d.close()


@pytest.fixture
def daemon(vextrolan, tmp_path, runs):
    """Starts the daemon in the foreground on a configuration (a list of tunnels, a whole
    configuration, or the path of a file) and waits for the success line and, unless ports says
    otherwise, for every configured listener."""
    def start(config, *extra, ports=None, **kw):
        if isinstance(config, (str, pathlib.Path)):
            path, tunnels = config, []
        else:
            if isinstance(config, list):
                config = {"tunnels": config}
            path = write_config(tmp_path / f"config-{len(runs)}.json", config)
            tunnels = config.get("tunnels") or []
        if ports is None:
            ports = [t["listen"]["port"] for t in tunnels if 0 < t["listen"]["port"] < 65536]
        d = Daemon.foreground(vextrolan, path, *extra, **kw)
        runs.append(d)
        return d.started(ports=ports)
    return start


@pytest.fixture
def backend():
    """Makes Backends (see helpers.Backend for the modes); all are closed at the end of the test."""
    made = []

    def make(*args, **kw):
        made.append(Backend(*args, **kw))
        return made[-1]
    yield make
    for b in made:
        b.close()


@pytest.fixture
def echo(backend):
    """A plain echo backend."""
    return backend()


@pytest.fixture
def s_server():
    """Makes openssl s_server backends (helpers.SServer); all are stopped at the end of the test."""
    made = []

    def make(*args):
        made.append(SServer(*args))
        return made[-1]
    yield make
    for s in made:
        s.stop()

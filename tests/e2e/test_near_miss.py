"""Near-miss keys and policy words: told once when the tunnels start (foreground or the launching
parent), with what was probably meant, the place and the file; far-off unknown keys stay silent."""
from helpers import Daemon, free_port, run, write_config


def typo_config(port, backend):
    return {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "adress": "0.0.0.0",
                                    "cert": [{"cert": "a.pem"}], "client-auth": "requird",
                                    "comment": "far from every key"},
                         "connect": {"address": "127.0.0.1", "port": backend, "tiemout": 5,
                                     "server-verify": "Skp", "x-later-version": 1}}],
            "usr": "nobody"}


def expected_warnings(path):
    return [f'WARNING: Unknown key "adress" in tunnels[0].listen of file {path}; did you mean "address"?',
            f'WARNING: Unknown key "cert" in tunnels[0].listen of file {path}; did you mean "certs"?',
            f'WARNING: Unknown key "tiemout" in tunnels[0].connect of file {path}; did you mean "timeout"?',
            f'WARNING: Unknown key "usr" in the top level of file {path}; did you mean "user"?',
            f'WARNING: Unknown client-auth word "requird" in tunnels[0].listen of file {path}; '
            'did you mean "required"?',
            f'WARNING: Unknown server-verify word "Skp" in tunnels[0].connect of file {path}; did you mean "skip"?']


def warning_lines(stderr):
    return [line for line in stderr.decode().splitlines() if line.startswith("WARNING: Unknown")]


def test_foreground_names_each_near_miss_and_stays_silent_on_far_keys(daemon, tmp_path):
    cfg = write_config(tmp_path / "typos.json", typo_config(free_port(), free_port()))
    d = daemon(cfg)
    assert d.stop() == 0
    # The key and word warnings come before the tunnels start, keys first in document order.
    assert warning_lines(d.stderr) == expected_warnings(cfg)
    assert d.stderr.index(b"Unknown") < d.stderr.index(b"SUCCESS: Start successfully.")


def test_showcfg_says_nothing_of_unknown_keys(vextrolan, tmp_path):
    cfg = write_config(tmp_path / "typos.json", typo_config(free_port(), free_port()))
    p = run(vextrolan, "--showcfg", "--mono", "--config", cfg)
    assert p.returncode == 0, p.stderr
    assert b"Unknown" not in p.stderr + p.stdout


def test_the_background_copy_does_not_repeat_them(sandbox, runs, echo):
    body = typo_config(free_port(), echo.port)
    del body["usr"]
    cfg = sandbox.config(body)
    r = Daemon([sandbox.exe, "--mono", "--show-pid", "--config", cfg], env=sandbox.env(), cwd=sandbox.root)
    runs.append(r)
    assert r.finish() == 0, r.stderr
    # close() stops the copy.
    r.copy_pid()
    r.wait_for("Start successfully.")
    assert warning_lines(r.stderr) == expected_warnings(cfg)[:3] + expected_warnings(cfg)[4:]

"""JSON errors in a configuration file name the line and file they were written in, included files too."""
import pytest

from helpers import run

WEB_TUNNEL = """// the web tunnel
{
  "listen": {"address": "127.0.0.1", "port": 8443},
  "connect": {
    "address": "127.0.0.1",
    "port": 80,
    "tls": false, }
}
"""

INCLUDING = """# tunnels for the test
{
  "user": "nobody",
  "tunnels": [
%tunnels/web.json
  ]
}
"""

WRONG_PORT = """# one tunnel
{
  "user": "nobody",
  "tunnels": [{
      "listen": {"address": "127.0.0.1",
                 "port": "8443"},
      "connect": {"address": "127.0.0.1", "port": 80}
  }]
}
"""

CASES = [
    ({"main.json": INCLUDING, "tunnels/web.json": WEB_TUNNEL},
     "parse error in line 7 of file {dir}/tunnels/web.json: syntax error while parsing object key - "
     "unexpected '}}'; expected string literal"),
    ({"main.json": WRONG_PORT},
     'json: cannot decode string into "port" (integer expected) in line 6 of file {dir}/main.json'),
]


@pytest.mark.parametrize("files,error", CASES, ids=["syntax-error-in-include", "type-error-in-top-file"])
def test_json_errors_name_the_files_line(vextrolan, tmp_path, files, error):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    main = tmp_path / "main.json"
    p = run(vextrolan, "--showcfg", "--mono", "--config", str(main))
    assert p.returncode == 3
    assert p.stderr == (f"ABORTED: Failed to read configuration file: {main}.\n"
                        f"         Error: {error.format(dir=tmp_path)}.\n").encode()
    assert b"Configuration file:" not in p.stdout


SECRET = "S3cretPassPhraseXYZ"

# A pass phrase the reader cannot read; the line of the error is the third but for the
# unterminated string, which runs to the end of the file.
PASS_PHRASE_FILE = """{{
 "tunnels": [ {{ "listen": {{ "address": "127.0.0.1", "port": 1, "certs": [ {{ "cert": "a.pem", "key": "a.key",
   "passphrase": {value} }} ] }} }} ]
}}
"""

BAD_PASS_PHRASES = [
    ("invalid escape", f'"{SECRET}\\q"', 3, "syntax error while parsing value - invalid string: "
                                            "forbidden character after backslash"),
    ("unterminated string", f'"{SECRET}', 4, "syntax error while parsing value - invalid string: "
                                            "missing closing quote"),
]


@pytest.fixture(params=BAD_PASS_PHRASES, ids=[c[0] for c in BAD_PASS_PHRASES])
def bad_pass_phrase(request, tmp_path):
    _, value, line, words = request.param
    main = tmp_path / "main.json"
    main.write_text(PASS_PHRASE_FILE.format(value=value))
    return main, f"parse error in line {line} of file {main}: {words}", line


@pytest.mark.parametrize("mode", ["--foreground", "--showcfg"])
def test_the_daemon_never_shows_a_pass_phrase_it_cannot_read(vextrolan, bad_pass_phrase, mode):
    main, error, _ = bad_pass_phrase
    p = run(vextrolan, mode, "--mono", "--config", main)
    assert p.returncode == 3
    assert SECRET.encode() not in p.stdout + p.stderr
    assert p.stderr == (f"ABORTED: Failed to read configuration file: {main}.\n"
                        f"         Error: {error}.\n").encode()


def test_the_check_never_shows_a_pass_phrase_it_cannot_read(check_bin, bad_pass_phrase):
    main, error, line = bad_pass_phrase
    p = run(check_bin, "--config", main)
    assert p.returncode == 1
    assert SECRET.encode() not in p.stdout + p.stderr
    assert p.stdout.decode().splitlines() == [
        f"{main}:{line}: error: Failed to read configuration file: {main}: {error}",
        f"{main}: 0 tunnels, 1 error, 0 warnings"]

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

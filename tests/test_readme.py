"""Every Python example of README.md runs as written.

Each fenced ``python`` block is run as a script of its own, in a fresh
interpreter whose working folder is an empty temporary one, against the
installed package, as a reader who pastes it into a file would run it.
The block on Dask starts its own local cluster, so it carries the
`distributed` mark.
"""

from __future__ import annotations

import contextlib
import re
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"

# A fence opens a block at the start of a line; the block ends at the next
# fence of the same kind.
_FENCE = re.compile(r"^(?P<fence>```+|~~~+)[ \t]*(?P<info>[^\n`]*)$")


def python_blocks(text: str) -> list[tuple[int, str]]:
    """The fenced ``python`` blocks of a Markdown text, as (line, code).

    `line` is the 1-based line of the opening fence.  Blocks of other
    languages and indented blocks (the README's shell commands and printed
    tables) are left out.
    """
    blocks: list[tuple[int, str]] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = _FENCE.match(lines[i])
        if opening is None:
            i += 1
            continue
        fence = opening["fence"]
        language = opening["info"].split()[0].lower() if opening["info"].strip() else ""
        end = i + 1
        while end < len(lines) and not (lines[end].startswith(fence[0] * len(fence))
                                        and not lines[end].strip(fence[0]).strip()):
            end += 1
        if end == len(lines):
            raise ValueError(f"the block opened on line {i + 1} is never closed")
        if language == "python":
            blocks.append((i + 1, "\n".join(lines[i + 1:end]) + "\n"))
        i = end + 1
    return blocks


def _cases() -> list[object]:
    cases = []
    for line, code in python_blocks(README.read_text(encoding="utf-8")):
        marks = [pytest.mark.distributed] if "korlith.distributed" in code else []
        cases.append(pytest.param(line, code, id=f"line-{line}", marks=marks))
    return cases


# Dask's default HTTP port, which a reader may have in use already.
DASK_HTTP_PORT = 8787


@contextlib.contextmanager
def port_taken(port):
    """`port` of the loopback interface in use while the block runs: held
    here, or by someone else already, which is just as good."""
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with contextlib.suppress(OSError):
            held.bind(("127.0.0.1", port))
            held.listen()
        yield


@pytest.mark.parametrize(("line", "code"), _cases())
def test_readme_block_runs(line, code, tmp_path):
    script = tmp_path / f"readme_line_{line}.py"
    script.write_text(code, encoding="utf-8")
    # -P keeps the script's folder off sys.path; the folder is empty anyway,
    # so nothing but the installed korlith can be imported.
    with port_taken(DASK_HTTP_PORT):
        done = subprocess.run([sys.executable, "-P", script.name], cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (
        f"README.md's block on line {line} failed (status {done.returncode}):\n"
        f"{done.stderr[-4000:]}")
    # A cluster a block starts serves nothing on a fixed port, so a reader's
    # own cluster or dashboard does not make it warn or move.
    assert f"Port {DASK_HTTP_PORT} is already in use" not in done.stderr, done.stderr[-4000:]


def test_readme_has_python_blocks():
    # A README whose fences the extraction no longer recognises would
    # otherwise leave the test above with nothing to run.
    assert python_blocks(README.read_text(encoding="utf-8"))


@pytest.mark.parametrize(("text", "expected"), [
    pytest.param("intro\n```python\nx = 1\n```\nafter\n", [(2, "x = 1\n")], id="one"),
    pytest.param("```bash\nmake\n```\n```python\ny = 2\n```\n", [(4, "y = 2\n")],
                 id="other-language-left-out"),
    pytest.param("    indented = 'shell or table'\n\n```\nplain\n```\n", [],
                 id="indented-and-untagged-left-out"),
    pytest.param("````python\ns = '''\n```\n'''\n````\n", [(1, "s = '''\n```\n'''\n")],
                 id="longer-fence-holds-a-shorter-one"),
    pytest.param("```Python title\na\n\nb\n```\n", [(1, "a\n\nb\n")], id="info-words-and-blank"),
])
def test_python_blocks(text, expected):
    assert python_blocks(text) == expected


def test_python_blocks_refuses_an_open_block():
    with pytest.raises(ValueError, match="line 2 is never closed"):
        python_blocks(textwrap.dedent("""\
            text
            ```python
            x = 1
            """))

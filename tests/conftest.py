"""Fixtures shared across the test modules."""

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter that finds korlith where this one does.

    Import-time behaviour (failed imports, reloads, other interpreters) leaves
    process-wide state behind, so it is only ever exercised in a child.
    Returns the completed process; fails the test when the child fails,
    unless ``check=False``.
    """

    def run(code, *, check=True):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        proc = subprocess.run(
            [sys.executable, "-P", "-c", textwrap.dedent(code)],
            env=env,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check and proc.returncode != 0:
            pytest.fail(
                f"child exited with {proc.returncode}\n"
                f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
            )
        return proc

    return run


"""Fixtures shared across the test modules."""

import os
import subprocess
import sys
import textwrap

import numpy as np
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


class RecordingGraph:
    """A graph object that serves fixed rows and records every ``to_numpy`` call.

    ``rows[i]`` is returned as it is when it is an ndarray or None (so a test
    can hand out odd objects and the very same object each time); anything
    else is turned into an array of ``dtype`` once, up front.
    """

    def __init__(self, rows, dtype=np.int64):
        self.rows = [
            r if r is None or isinstance(r, np.ndarray) else np.asarray(r, dtype=dtype)
            for r in rows
        ]
        self.calls = []

    def to_numpy(self, i):
        self.calls.append(i)
        return self.rows[i]


@pytest.fixture
def recording_graph():
    """The RecordingGraph class: ``recording_graph(rows, dtype=np.int64)``."""
    return RecordingGraph


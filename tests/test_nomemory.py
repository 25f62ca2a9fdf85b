"""Every allocation of a small call may fail, one at a time, as CPython tests
its own C code: the call then gives its normal result or raises MemoryError,
never crashes and leaks nothing.

Each function is swept in a child interpreter (tests/nomemory_child.py has
the sweep and its checks), so that a crash fails its test instead of ending
the run.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("_testcapi", reason="the interpreter was built without _testcapi")

CHILD = Path(__file__).with_name("nomemory_child.py")


@pytest.mark.parametrize(
    "function",
    ["weighted_label_propagation", "find_connected_components", "cluster_refine", "kernels"],
)
def test_every_allocation_may_fail(function):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-P", str(CHILD), function],
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    lines = proc.stdout.splitlines()
    if proc.returncode != 0:
        pytest.fail(
            f"sweep of {function} exited with {proc.returncode} at k={lines[-1] if lines else '?'}"
            f"\n--- stderr (tail)\n{proc.stderr[-4000:]}"
        )
    assert lines[-1].startswith("swept "), proc.stdout[-2000:]

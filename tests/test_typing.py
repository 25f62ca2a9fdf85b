"""The type stubs of the extension modules: mypy's view against the runtime.

mypy itself is optional; without it only the runtime checks run.
"""

import ast
import importlib
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).with_name("typing_example.py")
MODULES = {
    "korlith.algorithms.src.linkgraph.binaries.graph_components": "find_connected_components",
    "korlith.algorithms.src.linkgraph.binaries.graph_propagate": "weighted_label_propagation",
    "korlith.algorithms.src.densegrp.binaries.cluster_refine": "cluster_refine",
}

# Each line marked "# wrong" must draw an error, and no other line may.
MISUSE = """\
import numpy as np
import numpy.typing as npt

from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine
from korlith.algorithms.src.linkgraph.binaries.graph_components import find_connected_components
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import weighted_label_propagation
from korlith.api import propagate_labels


class Rows:
    def to_numpy(self, i: int) -> npt.NDArray[np.int64]:
        return np.zeros(0, dtype=np.int64)


class Doubles:
    def to_numpy(self, i: int) -> npt.NDArray[np.float64]:
        return np.zeros(0)


labels = np.zeros(2, dtype=np.int32)
find_connected_components(Rows(), Rows())  # wrong
weighted_label_propagation(Rows(), Doubles(), labels)  # wrong
weighted_label_propagation(Rows(), Rows(), labels, max_iterations="10")  # wrong
cluster_refine(np.zeros((2, 2)), labels, metric=3)  # wrong
text: str = cluster_refine(np.zeros((2, 2)), labels)  # wrong
propagate_labels(Rows(), labels, tolerance="tight")  # wrong
"""

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed"
)


def _run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=600)


@needs_mypy
@pytest.mark.heavy
def test_mypy_strict_accepts_the_example_and_flags_misuse(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    # Run outside the work tree, so that the installed package (stubs and
    # py.typed included) is what mypy sees.
    proc = _run(["mypy", "--strict", "--no-color-output", "--cache-dir",
                 str(tmp_path / "cache"), str(EXAMPLE), str(misuse)], tmp_path)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if EXAMPLE.name in e], proc.stdout
    flagged = {int(m.group(1)) for e in errors if (m := re.match(r".*misuse\.py:(\d+):", e))}
    wrong = {i for i, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# wrong")}
    assert flagged == wrong, proc.stdout + proc.stderr


@needs_mypy
@pytest.mark.heavy
def test_stubtest_finds_stubs_and_runtime_in_agreement(tmp_path):
    # The graph protocols exist only for the type checker.
    allow = tmp_path / "allowlist.txt"
    allow.write_text(
        r"korlith\.algorithms\.src\.linkgraph\.binaries\.graph_(components|propagate)"
        r"\.GraphWrapper" "\n"
    )
    proc = _run(["mypy.stubtest", "--allowlist", str(allow), *MODULES], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def _split_parameters(text):
    """Split a docstring signature's parameter list at top-level commas."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char in "[("
        depth -= char in "])"
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return [p for p in [*parts, current.strip()] if p]


def _stub_parameters(module, function):
    path = Path(importlib.util.find_spec(module).origin).parent
    stub = ast.parse((path / (module.rsplit(".", 1)[1] + ".pyi")).read_text())
    (node,) = [n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == function]
    names = [a.arg for a in node.args.args]
    defaults = tuple(ast.literal_eval(d) for d in node.args.defaults)
    return names, defaults


@pytest.mark.parametrize("module", MODULES)
def test_stub_signatures_match_the_functions(module):
    function = getattr(importlib.import_module(module), MODULES[module])
    names, defaults = _stub_parameters(module, MODULES[module])

    # The docstring's first line is the function's own signature.
    head = function.__doc__.splitlines()[0]
    inside = head[head.index("(") + 1:head.rindex(")")]
    documented = [p.split("=", 1) for p in _split_parameters(inside)]
    assert names == [p[0].split()[-1] for p in documented]
    assert defaults == tuple(ast.literal_eval(p[1]) for p in documented if len(p) == 2)
    assert (function.__defaults__ or ()) == defaults


def _load_example():
    spec = importlib.util.spec_from_file_location("typing_example", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


def test_the_typed_example_also_runs():
    example = _load_example()
    assert example.components_of_a_chain() == [[0, 1, 2, 3], [0], [1], [2]]
    np.testing.assert_array_equal(example.propagate_on_a_chain(), [3, 3, 3, 3])
    points = np.array([[0.0, 0.0], [1.0, 0.0]])
    np.testing.assert_array_equal(example.refine(points), [0, 0])
    found, spread, refined = example.friendly()
    assert found.members == [[0, 1]]
    np.testing.assert_array_equal(spread, [0, 0])
    np.testing.assert_array_equal(refined, [0, 0])

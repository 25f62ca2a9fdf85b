"""Importing korlith's packages loads no extension module and no scikit-learn.

An extension module runs its own import-time statements (NumPy, scikit-learn's
metrics, ...); only importing that module itself should do so.  Each check
runs in a fresh interpreter so that nothing this test process imported
counts.
"""

import json

import pytest

EXTENSIONS = {
    "korlith.algorithms.src.densegrp.binaries.cluster_refine",
    "korlith.algorithms.src.linkgraph.binaries.graph_propagate",
    "korlith.algorithms.src.linkgraph.binaries.graph_components",
}

# Imports the given statement, then reports which extension modules and
# which heavy third-party packages the interpreter now holds.
PROBE = """
import importlib.machinery, json, sys
{statement}
suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
native = sorted(
    name for name, module in list(sys.modules.items())
    if name.startswith("korlith")
    and str(getattr(module, "__file__", "") or "").endswith(suffixes)
)
heavy = sorted(
    name for name in ("sklearn", "scipy", "matplotlib", "numpy")
    if name in sys.modules
)
print(json.dumps({{"native": native, "heavy": heavy}}))
"""


def probe(run_python, statement):
    proc = run_python(PROBE.format(statement=statement))
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "package",
    [
        "korlith",
        "korlith.algorithms",
        "korlith.algorithms.src",
        "korlith.algorithms.src.linkgraph",
        "korlith.algorithms.src.linkgraph.binaries",
        "korlith.algorithms.src.densegrp",
        "korlith.algorithms.src.densegrp.binaries",
    ],
)
def test_package_folders_import_nothing_heavy(run_python, package):
    # Not even NumPy: a package folder is only a namespace.
    assert probe(run_python, f"import {package}") == {"native": [], "heavy": []}


@pytest.mark.parametrize(
    "statement",
    [
        "import korlith.api",
        "import korlith.graphs",
        "import korlith.demo",
        "import korlith; korlith.propagate_labels; korlith.Components",
        "from korlith.__main__ import main",
    ],
)
def test_python_modules_load_numpy_at_most(run_python, statement):
    found = probe(run_python, statement)
    assert found["native"] == []
    assert set(found["heavy"]) <= {"numpy"}


@pytest.mark.parametrize(
    "module, heavy",
    [
        ("korlith.algorithms.src.linkgraph.binaries.graph_components", ["numpy"]),
        ("korlith.algorithms.src.linkgraph.binaries.graph_propagate", ["numpy"]),
        ("korlith.algorithms.src.densegrp.binaries.cluster_refine", ["numpy", "scipy", "sklearn"]),
    ],
)
def test_an_extension_module_brings_only_its_own_imports(run_python, module, heavy):
    found = probe(run_python, f"import {module}")
    assert found["native"] == [module]
    assert found["heavy"] == heavy


@pytest.mark.parametrize(
    "graph, connection, module",
    [
        # korlith's own wrapper is whole arrays and goes to the array kernels;
        # any other row object is read into arrays for the weak split, and
        # asked row by row by the module when its rows are to be followed.
        ("GraphWrapper", "weak", "korlith._kernels"),
        ("GraphWrapper", "rows", "korlith._kernels"),
        ("type('Rows', (GraphWrapper,), {})", "weak", "korlith._kernels"),
        ("type('Rows', (GraphWrapper,), {})", "rows",
         "korlith.algorithms.src.linkgraph.binaries.graph_components"),
    ],
)
def test_an_api_call_imports_just_the_module_it_needs(run_python, graph, connection, module):
    found = probe(run_python, f"""
from korlith.api import connected_components
from korlith.graphs import GraphWrapper
import numpy as np
connected_components({graph}.from_rows([[1], [0]], np.int64), [0], connection={connection!r})
""")
    assert found["native"] == [module]
    assert "sklearn" not in found["heavy"]


def test_the_command_line_help_stays_light(run_python):
    found = probe(run_python, """
import contextlib, io
from korlith.__main__ import main
with contextlib.redirect_stdout(io.StringIO()):
    for argv in (["--help"], ["demo", "--help"]):
        try:
            main(argv)
        except SystemExit:
            pass
""")
    assert found["native"] == []
    assert set(found["heavy"]) <= {"numpy"}


@pytest.mark.parametrize("name", ["KNNLabelPropagation", "ClusterRefiner"])
def test_an_estimator_loads_no_extension_module_until_it_fits(run_python, name):
    found = probe(run_python, f"import korlith; korlith.{name}()")
    assert found["native"] == []

"""A module whose import fails part-way can be imported once the cause is gone.

Each case runs in a child interpreter (a failed import leaves process-wide
state behind): the cause is put in place, the import fails with the cause's
own exception and leaves nothing in sys.modules; the cause is removed and
the next import, in the same process, gives a working module.
"""

import pytest

CLUSTER_REFINE = "korlith.algorithms.src.densegrp.binaries.cluster_refine"
GRAPH_PROPAGATE = "korlith.algorithms.src.linkgraph.binaries.graph_propagate"
GRAPH_COMPONENTS = "korlith.algorithms.src.linkgraph.binaries.graph_components"

# A finder ahead of every other that refuses one top-level package, as an
# environment without it would.
BLOCKER = """
import importlib, sys, traceback

class Blocked:
    def __init__(self, package):
        self.package = package

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.package or fullname.startswith(self.package + "."):
            raise ModuleNotFoundError(f"No module named {fullname!r} (blocked)", name=fullname)
        return None
"""

# One call per module, with its known answer, to show the re-imported
# module works.
CHECKS = {
    CLUSTER_REFINE: """
import numpy as np
points = np.array([[0.0, 0.0], [0.2, 0.0], [5.0, 5.0], [0.1, 0.1]])
got = m.cluster_refine(points, np.array([0, 0, 1, -1], dtype=np.int32))
assert got.tolist() == [0, 0, 1, 0], got
""",
    GRAPH_PROPAGATE: """
import numpy as np
from korlith.graphs import GraphWrapper
rows = GraphWrapper.from_rows([[], [0]], np.int64)
weights = GraphWrapper.from_rows([[], [1.0]], np.float32)
labels = np.array([4, -1], dtype=np.int32)
assert m.weighted_label_propagation(rows, weights, labels).tolist() == [4, 4]
""",
    GRAPH_COMPONENTS: """
import numpy as np
from korlith.graphs import AlgorithmInput, GraphWrapper
rows = GraphWrapper.from_rows([[1], [0], []], np.int64)
components, flags = m.find_connected_components(AlgorithmInput(3, [2]), rows)
assert components == [([0, 1], 0), ([2], 1)] and flags.tolist() == [0, 0, 1]
""",
}

NUMPY_IMPORT_ERROR = (
    "numpy.core.multiarray failed to import (auto-generated because you didn't call "
    "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to "
    "disable if you are certain you don't need it)."
)

# (module, code that breaks the import, code that mends it, exception type,
#  its text or None when it is the cause's own)
CASES = {
    "scikit-learn missing": (
        CLUSTER_REFINE,
        "cause = Blocked('sklearn'); sys.meta_path.insert(0, cause)",
        "sys.meta_path.remove(cause)",
        "ModuleNotFoundError",
        "No module named 'sklearn' (blocked)",
    ),
    "DistanceMetric missing": (
        CLUSTER_REFINE,
        "import sklearn.metrics; cause = sklearn.metrics.DistanceMetric; "
        "del sklearn.metrics.DistanceMetric",
        "sklearn.metrics.DistanceMetric = cause",
        "ImportError",
        "cannot import name DistanceMetric",
    ),
    "perf_counter missing": (
        GRAPH_PROPAGATE,
        "import time; cause = time.perf_counter; del time.perf_counter",
        "time.perf_counter = cause",
        "ImportError",
        "cannot import name perf_counter",
    ),
    **{
        f"numpy missing ({name.rsplit('.', 1)[1]})": (
            name,
            "cause = Blocked('numpy'); sys.meta_path.insert(0, cause)",
            "sys.meta_path.remove(cause)",
            "ImportError",
            NUMPY_IMPORT_ERROR,
        )
        for name in (CLUSTER_REFINE, GRAPH_PROPAGATE, GRAPH_COMPONENTS)
    },
}


def failing_then_working(name, break_it, mend_it, error_type, text, attempts):
    package, short = name.rsplit(".", 1)
    return BLOCKER + f"""
name, short = {name!r}, {short!r}
{break_it}
for attempt in range({attempts}):
    try:
        importlib.import_module(name)
    except {error_type} as e:
        error = e
    else:
        raise AssertionError("import succeeded")
    assert type(error) is {error_type}, repr(error)
    assert {text!r} == str(error), str(error)
    assert error.__cause__ is None
    assert name not in sys.modules, "left in sys.modules"
    assert short not in vars(importlib.import_module({package!r})), "bound in the package"
    entries = [f.name for f in traceback.extract_tb(error.__traceback__)]
    assert "init " + name in entries, entries
{mend_it}
m = importlib.import_module(name)
assert sys.modules[name] is m and m.__test__ == {{}}
assert getattr(importlib.import_module({package!r}), short) is m
assert importlib.import_module(name) is m
{CHECKS[name]}
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_failed_imports_then_a_working_one(run_python, case):
    # Two failures in a row: the exec step runs again from the start each
    # time, not only once after a failure.
    run_python(failing_then_working(*CASES[case], attempts=2))


def test_other_modules_are_untouched_by_a_failed_import(run_python):
    """A module imported before another one's import fails keeps working,
    and one imported afterwards starts cleanly."""
    run_python(BLOCKER + f"""
import numpy as np
m = importlib.import_module({GRAPH_COMPONENTS!r})
{CHECKS[GRAPH_COMPONENTS]}
cause = Blocked('sklearn')
sys.meta_path.insert(0, cause)
try:
    importlib.import_module({CLUSTER_REFINE!r})
except ModuleNotFoundError:
    pass
else:
    raise AssertionError("import succeeded")
{CHECKS[GRAPH_COMPONENTS]}
m = importlib.import_module({GRAPH_PROPAGATE!r})
{CHECKS[GRAPH_PROPAGATE]}
sys.meta_path.remove(cause)
m = importlib.import_module({CLUSTER_REFINE!r})
{CHECKS[CLUSTER_REFINE]}
""")

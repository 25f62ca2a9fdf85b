"""The allocation-failure sweep of one function, run in a child interpreter.

    python -P nomemory_child.py <function>

For k = 0, 1, 2, ... allocation k + 1 after the start of a small call fails
(``_testcapi.set_nomemory(k, k + 1)``), until the call makes no more.
Each attempt must give the normal result or raise MemoryError, and give
back every reference it took and every buffer export it asked for: an
export holds a reference to its array, so the arrays' reference counts
tell both.  The exporters are NumPy arrays, not Python classes: CPython's
own export of a Python-level ``__buffer__`` leaks its memoryview when
making the export's holder fails.  A crash ends the child, which its parent reports with the
last k printed.  Prints "swept <n> allocations" on success; any problem is
an AssertionError and a non-zero exit.
"""

import gc
import math
import sys
import traceback

import _testcapi
import numpy as np

from korlith import _kernels
from korlith.algorithms.src.densegrp.binaries import cluster_refine as refine_module
from korlith.algorithms.src.linkgraph.binaries import graph_components as components_module
from korlith.algorithms.src.linkgraph.binaries import graph_propagate as propagate_module


class Rows:
    def __init__(self, rows):
        self.rows = rows

    def to_numpy(self, i):
        return self.rows[i]


class Case:
    """Fresh inputs for each attempt, the call, and what it must give."""

    # NumPy functions the calls look up and hand back references to.
    numpy_objects = [np, np.zeros, np.empty, np.asarray, np.array, np.mean, np.unique,
                     np.float64, np.uint8, np.int64]

    def watched(self, inputs):
        """The objects whose reference counts must come back to where they were."""
        rows = [row for graph in inputs if isinstance(graph, Rows) for row in graph.rows]
        return list(inputs) + rows + self.numpy_objects


class Propagation(Case):
    # Every unlabelled node points only at labelled ones, so the first label
    # a node is given is its last: a failed call leaves a prefix of the
    # unlabelled nodes, in ascending order, with their final labels.
    initial = [3, -1, 4, -1, -1]
    final = [3, 3, 4, 4, 3]

    def make(self):
        connections = Rows([np.array(r, np.int64) for r in ([1, 4], [0], [3], [2], [0, 2])])
        weights = Rows([np.array(r, np.float32) for r in ([1, 1], [1], [1], [1], [1, 2])])
        labels = np.array(self.initial, np.int32)
        return [connections, weights, labels]

    def call(self, connections, weights, labels):
        return propagate_module.weighted_label_propagation(connections, weights, labels)

    def check_result(self, inputs, result):
        assert type(result) is np.ndarray and result.tolist() == self.final, result

    def check_failed(self, inputs):
        labels = inputs[2].tolist()
        unlabelled = [i for i, v in enumerate(self.initial) if v == -1]
        written = [i for i in unlabelled if labels[i] != -1]
        assert written == unlabelled[: len(written)], labels
        assert all(labels[i] == self.final[i] for i in range(len(labels))
                   if i not in unlabelled or i in written), labels


class Components(Case):
    class Input:
        def __init__(self, n, labeled, count):
            self.n = n
            self.labeled_indices = labeled
            self.labeled_count = count

    def make(self):
        connections = Rows([np.array(r, np.int64) for r in ([1], [0, 2], [1], [], [5], [4])])
        labeled = np.array([2, 4], np.int64)
        return [self.Input(6, labeled, 1), connections, labeled]

    def call(self, X, connections, labeled):
        return components_module.find_connected_components(X, connections)

    def check_result(self, inputs, result):
        components, flags = result
        assert components == [([0, 1, 2], 1), ([3], 0), ([4, 5], 0)], components
        assert type(flags) is np.ndarray and flags.tolist() == [1, 1, 1, 0, 0, 0], flags

    def check_failed(self, inputs):
        pass


class Kernels(Case):
    """Every array kernel once, in one call: their own memory is C++'s, so
    only the interpreter objects they make (results, tuples, messages) see
    the failures."""

    def make(self):
        edges = np.array([[0, 1], [3, 2], [2, 1], [5, 4]], np.int64)
        indptr = np.array([0, 1, 3, 4, 4, 5, 6])
        indices = np.array([1, 0, 2, 1, 5, 4])
        labels = np.array([3, -1, -1, -1, -1, 4], np.int32)
        points = np.arange(12.0).reshape(6, 2)
        return [edges, indptr, indices, labels, points]

    def call(self, edges, indptr, indices, labels, points):
        bad = None
        try:
            _kernels.edge_components(edges, 2)
        except ValueError as exc:
            bad = str(exc)
        return (
            _kernels.edge_components(edges, 6, n_jobs=2).tolist(),
            [a.tolist() for a in _kernels.csr_components(indptr, indices, labels != -1)],
            _kernels.csr_propagate(indptr, indices, np.ones(6), labels),
            labels.tolist(),
            _kernels.contract_edges(edges * 2**40).tolist(),
            [a.tolist() for a in _kernels.label_means(points, labels)],
            bad,
        )

    def check_result(self, inputs, result):
        t = 2**40
        assert result == (
            [0, 0, 0, 0, 4, 4],
            [[0, 0, 0, 1, 2, 2], [0, 1, 2, 3, 4, 5], [0, 3, 4, 6], [True, False, True]],
            (2, True),
            [3, 3, 3, -1, 4, 4],
            [[t, 0], [2 * t, 0], [3 * t, 0], [5 * t, 4 * t]],
            [[3, 4], [3, 2], [[6.0, 9.0], [18.0, 20.0]], [[2.0, 3.0], [9.0, 10.0]]],
            "edges holds the node index 3, outside 0..1",
        ), result

    def check_failed(self, inputs):
        pass


class StandInMetrics:
    """Euclidean distances in plain NumPy, standing in for scikit-learn's.

    Under allocation failure CPython 3.13.0 itself crashes in the calls
    scikit-learn's compiled `pairwise` makes back into Python (a sweep of
    `DistanceMetric.get_metric("euclidean").pairwise` alone shows it), so the
    sweep cannot go through it.  The stand-in takes the single-pair path and
    reads each vector through the buffer protocol, where a failure raises.
    """

    class Metric:
        def pairwise(self, X, Y):
            X = [self.values(x) for x in X]
            Y = [self.values(y) for y in Y]
            return np.array([[math.dist(x, y) for y in Y] for x in X])

        @staticmethod
        def values(vector):
            # A row is handed over as a buffer exporter, a centroid as an array.
            if isinstance(vector, np.ndarray):
                return vector.tolist()
            return memoryview(vector).tolist()

    @classmethod
    def get_metric(cls, metric, p=2):
        return cls.Metric()


class Refinement(Case):
    def make(self):
        points = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0], [9.0, 0.0],
                           [0.0, 0.2], [5.0, 5.2]])
        labels = np.array([0, 0, 1, 1, 2, -1, -1], np.int32)
        return [points, labels]

    def call(self, points, labels):
        # Cluster 0 is merged into the nearer of 1 and 2.
        return refine_module.cluster_refine(points, labels, threshold=1)

    def check_result(self, inputs, result):
        assert type(result) is np.ndarray and result.tolist() == self.expected, result

    def check_failed(self, inputs):
        pass

    def check_inputs(self, inputs):
        assert inputs[1].tolist() == [0, 0, 1, 1, 2, -1, -1], "labels_in was written"


CASES = {
    "weighted_label_propagation": Propagation,
    "find_connected_components": Components,
    "cluster_refine": Refinement,
    "kernels": Kernels,
}


def attempt(case, inputs, k):
    """One call with the k-th allocation failing.

    Returns (reached, result, error): whether the call made that
    allocation, what it returned, and what it raised as (type, message,
    formatted traceback); the exception itself is not kept, as its traceback
    would hold the inputs.
    """
    returned = False
    result = error = None
    _testcapi.set_nomemory(k, k + 1)
    try:
        result = case.call(*inputs)
        returned = True
        # Spends more than k allocations: if the call made fewer, the failing
        # one falls here instead.
        for _ in range(k + 2):
            bytearray(8)
    except BaseException as exc:  # noqa: BLE001 - every outcome is judged below
        error = exc
    finally:
        _testcapi.remove_mem_hooks()
    try:
        if returned:
            return error is None, result, None
        return True, None, (type(error), str(error), "".join(traceback.format_exception(error)))
    finally:
        del error


def allowed(error):
    kind, message, _ = error
    if issubclass(kind, MemoryError):
        return True
    # NumPy's boolean indexing and its ufunc reductions fail without setting
    # an exception when memory runs out, which Python code sees as the
    # interpreter's SystemError (a sweep of `array[mask]` or `np.mean` alone
    # shows it); cluster_refine's centroids are made with both.  A korlith
    # function failing that way is named in the message and is not allowed.
    return kind is SystemError and (
        message == "error return without exception set"
        or (message.startswith("<built-in method ") and " of numpy." in message
            and message.endswith(" returned NULL without setting an exception")))


def refcounts(objects):
    return [sys.getrefcount(obj) for obj in objects]


def sweep(name):
    case = CASES[name]()
    if isinstance(case, Refinement):
        refine_module.DistanceMetric = StandInMetrics
        case.expected = case.call(*case.make()).tolist()
        assert case.expected == [1, 1, 1, 1, 2, 1, 1], case.expected
    # Warm every cache the call fills on first use.
    for _ in range(2):
        case.check_result(None, case.call(*case.make()))
    total = getattr(sys, "gettotalrefcount", None)
    start_total = None
    k = -1
    while True:
        k += 1
        print(k, flush=True)
        inputs = case.make()
        watched = case.watched(inputs)
        before = refcounts(watched)
        reached, result, error = attempt(case, inputs, k)
        if error is not None and not allowed(error):
            raise AssertionError(f"k={k}: the call raised\n{error[2]}")
        if error is None:
            case.check_result(inputs, result)
        else:
            case.check_failed(inputs)
        if hasattr(case, "check_inputs"):
            case.check_inputs(inputs)
        del result, error
        after = refcounts(watched)
        leaked = [(obj, b, a) for obj, b, a in zip(watched, before, after) if a != b]
        assert not leaked, f"k={k}: reference counts changed: {leaked}"
        if not reached:
            break
        if total is not None and k == 0:
            start_total = total()
    gc.collect()
    alive = [type(o).__name__ for o in gc.get_objects()
             if type(o).__module__ == "korlith"
             and type(o).__name__ in ("korlith_buffer", "korlith_shared_export")]
    assert not alive, f"korlith objects outlive the calls: {alive}"
    if start_total is not None:
        # Caches filled by the first failures aside, a leak on any path shows
        # as growth with the number of attempts.
        growth = total() - start_total
        assert growth < k // 10 + 50, f"total reference count grew by {growth} over {k} calls"
    print(f"swept {k} allocations", flush=True)


if __name__ == "__main__":
    sweep(sys.argv[1])

"""weighted_label_propagation, exercised through the installed module."""

import array
import builtins
import contextlib
import gc
import math
import sys
import time
import traceback
import weakref

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korlith.algorithms.src.linkgraph.binaries import graph_propagate as module
from korlith.graphs import knn_graph

from models import reference_propagation
from recording import RecordingGraph

wlp = module.weighted_label_propagation

QUALNAME = "korlith.algorithms.src.linkgraph.binaries.graph_propagate"

DOC = "\n".join(
    [
        "weighted_label_propagation(connections, weights, int[::1] initial_labels, "
        "size_t max_iterations=50000, double tolerance=1e-3) -> ndarray",
        "",
        "    Performs weighted label propagation on the data graph represented by "
        "`connetions` and `weights`.",
        "",
        "    Parameters:",
        "    ----------------",
        "    connections: GraphWrapper",
        "        adjacency list (2D array where each row lists neighbors of a node)",
        "    weights: GraphWrapper",
        "        same shape as connections, stores weights for connections",
        "    initial_labels: iterable",
        "        initial labels for nodes (-1 for unlabeled nodes)",
        "    max_iterations: int",
        "        maximum number of iterations",
        "    tolerance: float",
        "        convergence threshold",
        "    ",
    ]
)


# --------------------------------------------------------------- helpers


def make_graphs(neighbours, weights=None):
    """Recording (connections, weights, log) for rows given as lists.

    Weights default to 1.0 per edge.  A row that is not a list is served
    as it is, so tests can hand out arbitrary objects.
    """
    if weights is None:
        weights = [[1.0] * len(r) if isinstance(r, (list, np.ndarray)) else [] for r in neighbours]
    log = []
    return (RecordingGraph(neighbours, np.int64, tag="c", log=log),
            RecordingGraph(weights, np.float32, tag="w", log=log), log)


def labels_of(*values):
    return np.array(values, dtype=np.int32)


def visits(log, node):
    """How many sweeps processed `node` (its neighbour row requests)."""
    return log.count(("c", node))


def run(neighbours, labels, weights=None, **kwargs):
    connections, weight_graph, log = make_graphs(neighbours, weights)
    labels = labels_of(*labels)
    result = wlp(connections, weight_graph, labels, **kwargs)
    return result, labels, log


class FloatSubclass(float):
    pass


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class PlainSubclass(np.ndarray):
    """Behaves like ndarray; only its type differs."""


_DELETE = object()


@contextlib.contextmanager
def module_np(value):
    """Rebinds (or with _DELETE removes) the module's `np` for a block."""
    saved = module.np
    try:
        if value is _DELETE:
            del module.np
        else:
            module.np = value
        yield
    finally:
        module.np = saved


class RecordingNumpy:
    """Stands in for the module's `np`, logging what the call asks of it."""

    float64 = np.float64

    def __init__(self, zeros=None):
        self.log = []
        self._zeros = zeros

    def zeros(self, n, *, dtype):
        self.log.append(("zeros", type(n), n, dtype))
        if self._zeros is not None:
            return self._zeros(n, dtype)
        return np.zeros(n, dtype=dtype)

    def asarray(self, obj):
        self.log.append(("asarray",))
        return np.asarray(obj)


# ---------------------------------------------------------- reference model


def check_against_model(neighbour_rows, weight_rows, labels, **kwargs):
    neighbour_rows = [np.asarray(r, dtype=np.int64) for r in neighbour_rows]
    weight_rows = [np.asarray(r, dtype=np.float32) for r in weight_rows]
    connections, weights, log = make_graphs(neighbour_rows, weight_rows)
    expected, processed = reference_propagation(neighbour_rows, weight_rows, labels, **kwargs)
    got = np.array(labels, dtype=np.int32)
    wlp(connections, weights, got, **kwargs)
    assert got.tolist() == expected
    assert log == [(tag, i) for i in processed for tag in ("c", "w")]


# ------------------------------------------------------ module and function


def test_module_namespace():
    assert module.np is np
    assert module.perf_counter is time.perf_counter
    assert module.__test__ == {}
    assert module.__doc__ is None
    assert wlp.__name__ == wlp.__qualname__ == "weighted_label_propagation"
    assert wlp.__module__ == QUALNAME


def test_defaults_and_doc():
    assert wlp.__defaults__ == (50000, 0.001)
    assert [type(v) for v in wlp.__defaults__] == [int, float]
    assert wlp.__doc__ == DOC


def test_keywords_bind_every_parameter():
    connections, weights, log = make_graphs([[], [0]])
    labels = labels_of(4, -1)
    wlp(initial_labels=labels, tolerance=0.5, weights=weights, connections=connections,
        max_iterations=1)
    assert labels.tolist() == [4, 4]


def test_failure_names_the_function_in_the_traceback():
    with pytest.raises(AttributeError) as info:
        wlp(None, None, labels_of(-1))
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert f"{QUALNAME}.weighted_label_propagation" in names


# ----------------------------------------------------- scalar conversions

# Node 0 is labelled, node 1 has no neighbours: the first sweep's largest
# change is exactly 1.0 (node 1 going from 0.0 to -1.0), every later one 0.0.
ISOLATED = ([[], []], (3, -1))


@pytest.mark.parametrize(
    "tolerance, sweeps",
    [
        (2, 1),
        (1.5, 1),
        (1, 2),
        (1.0, 2),
        (True, 2),
        (np.float32(1.5), 1),
        (FloatSubclass(1.5), 1),
        (HasFloat(1.5), 1),
        (HasIndex(2), 1),
        (0, 4),
        (-1.0, 4),
        (math.nan, 4),
    ],
)
def test_tolerance_conversion_and_stop_rule(tolerance, sweeps):
    _, labels, log = run(*ISOLATED, max_iterations=4, tolerance=tolerance)
    assert visits(log, 1) == sweeps
    assert labels.tolist() == [3, -1]


@pytest.mark.parametrize(
    "max_iterations, sweeps",
    [(0, 0), (1, 1), (3, 3), (3.9, 3), (True, 1), (np.int64(2), 2), (HasInt(2), 2)],
)
def test_max_iterations_conversion(max_iterations, sweeps):
    _, _, log = run(*ISOLATED, max_iterations=max_iterations, tolerance=0.0)
    assert visits(log, 1) == sweeps


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"max_iterations": -1}, OverflowError, "can't convert negative value to size_t"),
        ({"max_iterations": 2**64}, OverflowError, None),
        ({"max_iterations": "3"}, TypeError, "an integer is required"),
        ({"max_iterations": None}, TypeError, "an integer is required"),
        ({"tolerance": "0.1"}, TypeError, None),
        ({"tolerance": None}, TypeError, None),
        # initial_labels converts first, then max_iterations, then tolerance.
        ({"initial_labels": np.zeros(2, np.int64), "max_iterations": -1}, ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        ({"max_iterations": -1, "tolerance": "x"}, OverflowError,
         "can't convert negative value to size_t"),
    ],
)
def test_conversion_failures_touch_nothing(kwargs, error, message):
    connections, weights, log = make_graphs([[], [0]])
    labels = labels_of(3, -1)
    kwargs.setdefault("initial_labels", labels)
    recorder = RecordingNumpy()
    with module_np(recorder), pytest.raises(error) as info:
        wlp(connections, weights, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert log == [] and recorder.log == []
    assert labels.tolist() == [3, -1]


# ------------------------------------------------------- the label array


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: np.zeros(3, np.int64), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (lambda: np.zeros(3, np.uint32), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
        (lambda: np.zeros((1, 3), np.int32), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: bytearray(4), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'unsigned char'"),
        (lambda: np.zeros(6, np.int32)[::2], ValueError, None),  # not contiguous
        (lambda: [0, 1], TypeError, None),  # no buffer
    ],
)
def test_unacceptable_label_arrays(make, error, message):
    connections, weights, log = make_graphs([[], [], []])
    with pytest.raises(error) as info:
        wlp(connections, weights, make())
    if message is not None:
        assert str(info.value) == message
    assert log == []


def test_read_only_labels_are_refused():
    connections, weights, log = make_graphs([[], [0]])
    labels = labels_of(1, -1)
    labels.flags.writeable = False
    with pytest.raises(ValueError):
        wlp(connections, weights, labels)
    assert log == [] and labels.tolist() == [1, -1]


@pytest.mark.parametrize(
    "make",
    [
        lambda: labels_of(5, -1, -1),
        lambda: array.array("i", [5, -1, -1]),
        lambda: memoryview(labels_of(5, -1, -1)),
        lambda: np.array([[9, 9, 9], [5, -1, -1]], dtype=np.int32)[1],
    ],
)
def test_result_shares_the_callers_buffer(make):
    connections, weights, _ = make_graphs([[], [0], [1]])
    labels = make()
    result = wlp(connections, weights, labels)
    assert type(result) is np.ndarray
    assert result.dtype == np.int32 and result.shape == (3,)
    assert list(labels) == result.tolist() == [5, 5, 5]
    assert np.shares_memory(result, np.asarray(labels))
    result[0] = 8
    assert list(labels)[0] == 8


def test_result_keeps_the_buffer_alive():
    connections, weights, _ = make_graphs([[], [0]])
    labels = labels_of(2, -1)
    result = wlp(connections, weights, labels)
    alive = weakref.ref(labels)
    del labels
    gc.collect()
    assert alive() is not None and np.shares_memory(result, alive())
    assert result.tolist() == [2, 2]
    del result
    gc.collect()
    assert alive() is None


def test_empty_labels():
    connections, weights, log = make_graphs([])
    labels = np.zeros(0, dtype=np.int32)
    result = wlp(connections, weights, labels)
    assert result.dtype == np.int32 and result.shape == (0,)
    assert log == []


def test_none_labels():
    connections, weights, log = make_graphs([])
    recorder = RecordingNumpy()
    with module_np(recorder):
        result = wlp(connections, weights, None)
    assert result.shape == () and result.dtype == object and result[()] is None
    assert log == []
    assert recorder.log == [("zeros", int, 0, np.float64), ("asarray",)]


# ----------------------------------------------------------- propagation


@pytest.mark.parametrize(
    "neighbours, weights, labels, expected",
    [
        pytest.param([[], [0], [1]], None, (5, -1, -1), [5, 5, 5], id="ascending-chain"),
        pytest.param([[1], [2], []], None, (-1, -1, 5), [5, 5, 5], id="descending-chain"),
        pytest.param([[1, 2], [], []], None, (-1, 7, 3), [7, 7, 3], id="tie-first-in-row"),
        pytest.param([[2, 1], [], []], None, (-1, 7, 3), [3, 7, 3], id="tie-reversed"),
        pytest.param([[1, 2, 3, 4], [], [], [], []], [[0.5, 1, 1, 1]], (-1, 1, 2, 2, 2),
                     [1, 1, 2, 2, 2], id="weights-beat-counts"),
        pytest.param([[2, 3, 4, 1], [], [], [], []], [[1, 1, 1, 0.5]], (-1, 1, 2, 2, 2),
                     [1, 1, 2, 2, 2], id="weights-beat-counts-late"),
        pytest.param([[1, 2, 3, 4], [], [], [], []], [[1, 1, 1, 0.6]], (-1, 1, 2, 2, 2),
                     [2, 1, 2, 2, 2], id="counts-win-at-lighter-pull"),
        pytest.param([[1, 2, 1], [], []], [[1, 0.5, 1]], (-1, 1, 2), [2, 1, 2],
                     id="sums-per-label"),
        pytest.param([[1, 2, 1], [], []], [[1, 0.75, 1]], (-1, 1, 2), [1, 1, 2],
                     id="sums-per-label-other-way"),
        pytest.param([[1, 2], [], []], [[-0.5, 0.6]], (-1, 1, 2), [1, 1, 2],
                     id="negative-weight-counts-as-absolute"),
        pytest.param([[1, 2], [], []], [[1e-30, 0.0]], (-1, 1, 2), [2, 1, 2],
                     id="zero-weight-is-infinite"),
        pytest.param([[1, 2], [], []], [[0.0, 0.0]], (-1, 1, 2), [1, 1, 2],
                     id="infinite-tie"),
        pytest.param([[1, 2], [], []], [[np.nan, 1000]], (-1, 1, 2), [2, 1, 2],
                     id="nan-never-wins"),
        pytest.param([[1, 1], [], []], [[1, np.nan]], (-1, 1, 2), [-1, 1, 2],
                     id="nan-poisons-its-label"),
        pytest.param([[1, 2], [], []], [[np.inf, np.inf]], (-1, 1, 2), [1, 1, 2],
                     id="infinite-weight-pulls-zero"),
        pytest.param([[1], []], None, (-1, -2), [-2, -2], id="negative-label-spreads"),
        pytest.param([[1], [0]], None, (3, 9), [3, 9], id="caller-labels-stay"),
        pytest.param([[], [0]], None, (-1, -1), [-1, -1], id="nothing-to-spread"),
        pytest.param([[1, 1, 0], []], [[1, 1, 1, 0.0001]], (-1, 6), [6, 6],
                     id="long-weight-row-ignores-extra"),
    ],
)
def test_propagation_outcomes(neighbours, weights, labels, expected):
    if weights is not None:
        weights = weights + [[1.0] * len(r) for r in neighbours[len(weights):]]
    result, written, _ = run(neighbours, labels, weights)
    assert written.tolist() == result.tolist() == expected


def test_ascending_chain_takes_two_sweeps():
    # Node 3 never gets a label, so its requests count the sweeps.
    _, labels, log = run([[], [0], [1], []], (5, -1, -1, -1))
    assert labels.tolist() == [5, 5, 5, -1]
    assert log == [("c", 1), ("w", 1), ("c", 2), ("w", 2), ("c", 3), ("w", 3),
                   ("c", 3), ("w", 3)]


def test_descending_chain_takes_three_sweeps():
    _, labels, log = run([[1], [2], [], []], (-1, -1, 5, -1))
    assert labels.tolist() == [5, 5, 5, -1]
    assert log == [
        ("c", 0), ("w", 0), ("c", 1), ("w", 1), ("c", 3), ("w", 3),  # node 0 still sees -1
        ("c", 0), ("w", 0), ("c", 3), ("w", 3),
        ("c", 3), ("w", 3),
    ]


def test_unlabelled_rows_are_fetched_every_sweep():
    _, labels, log = run([[1], [0]], (-1, -1), max_iterations=5, tolerance=0)
    assert labels.tolist() == [-1, -1]
    assert log == [("c", 0), ("w", 0), ("c", 1), ("w", 1)] * 5


@pytest.mark.parametrize("tolerance", [0, 0.0, -1.0, math.nan])
def test_non_positive_tolerance_runs_every_sweep(tolerance):
    _, _, log = run([[], [0], []], (1, -1, -1), max_iterations=7, tolerance=tolerance)
    assert visits(log, 1) == 1  # labelled in the first sweep
    assert visits(log, 2) == 7


def test_max_iterations_zero_leaves_labels_alone():
    result, labels, log = run([[], [0]], (1, -1), max_iterations=0)
    assert log == []
    assert result.tolist() == labels.tolist() == [1, -1]
    assert np.shares_memory(result, labels)


def test_all_labelled_needs_no_rows():
    result, labels, log = run([[1], [0]], (1, 2), tolerance=0.5)
    assert log == [] and result.tolist() == [1, 2]


def test_first_sweep_below_tolerance_ends_the_call():
    # Each pull is 1e-6.  Reopening node 2 after the sweep shows whether a
    # second sweep would have run.
    labels = labels_of(4, -1, -1)

    class Reopening(RecordingGraph):
        def to_numpy(self, i):
            row = super().to_numpy(i)
            if i == 2:
                labels[1] = -1
            return row

    log = []
    connections = Reopening([np.array([], np.int64), np.array([0]), np.array([0])],
                            tag="c", log=log)
    weights = RecordingGraph([np.zeros(0, np.float32)] + [np.full(1, 1000, np.float32)] * 2,
                             tag="w", log=log)
    wlp(connections, weights, labels)
    assert log == [("c", 1), ("w", 1), ("c", 2), ("w", 2)]
    log.clear()
    labels[:] = [4, -1, -1]
    wlp(connections, weights, labels, tolerance=1e-7)
    assert visits(log, 1) == 2


def test_only_to_numpy_is_used():
    seen = []

    class Watched:
        def __init__(self, rows):
            self.rows = rows

        def __getattribute__(self, name):
            seen.append(name)
            return object.__getattribute__(self, name)

        def to_numpy(self, i):
            return object.__getattribute__(self, "rows")[i]

    rows = [np.array([], np.int64), np.array([0], np.int64)]
    weights = [np.array([], np.float32), np.array([1], np.float32)]
    labels = labels_of(1, -1)
    wlp(Watched(rows), Watched(weights), labels)
    assert seen == ["to_numpy", "to_numpy"]
    assert labels.tolist() == [1, 1]


def test_to_numpy_is_looked_up_at_each_request():
    log = []

    class Switching:
        def to_numpy(self, i):
            log.append(("first", i))
            self.to_numpy = lambda j: log.append(("second", j)) or np.array([0], np.int64)
            return np.array([], np.int64)

    weights = RecordingGraph([np.ones(1, np.float32)] * 3)
    labels = labels_of(1, -1, -1)
    wlp(Switching(), weights, labels)
    assert log == [("first", 1), ("second", 2), ("second", 1)]
    assert labels.tolist() == [1, 1, 1]


def test_reentrant_calls_keep_their_own_state():
    inner_labels = labels_of(8, -1, -1)

    class Reentering(RecordingGraph):
        def to_numpy(self, i):
            inner_labels[1:] = -1
            wlp(*make_graphs([[], [0], [1]])[:2], inner_labels)
            return super().to_numpy(i)

    log = []
    connections = Reentering([np.array([], np.int64), np.array([0]), np.array([1])],
                             tag="c", log=log)
    weights = RecordingGraph([np.zeros(0, np.float32)] + [np.ones(1, np.float32)] * 2,
                             tag="w", log=log)
    labels = labels_of(3, -1, -1)
    wlp(connections, weights, labels)
    assert labels.tolist() == [3, 3, 3]
    assert inner_labels.tolist() == [8, 8, 8]
    assert log == [("c", 1), ("w", 1), ("c", 2), ("w", 2)]


# ------------------------------------------------------------ rows refused


KEEP = object()  # node 3's good row stays


@pytest.mark.parametrize(
    "bad_neighbours, bad_weights, error, message",
    [
        ([0], KEEP, TypeError, "Cannot convert list to numpy.ndarray"),
        (KEEP, [1.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (np.array([0], np.int32), KEEP, ValueError,
         "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
        (np.array([0], np.uint64), KEEP, ValueError,
         "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned long'"),
        (KEEP, np.array([1.0]), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (KEEP, np.array([1], np.int32), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'int'"),
        (np.array([[0]], np.int64), KEEP, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (KEEP, np.array([[1.0]], np.float32), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.array([0], ">i8"), KEEP, ValueError,
         "Big-endian buffer not supported on little-endian compiler"),
        (None, KEEP, TypeError, "connections.to_numpy(3) returned None instead of a neighbour row"),
        (np.array([1, 1]), np.array([1.0], np.float32), ValueError,
         "weight row of node 3 has 1 entries, its neighbour row has 2"),
        (np.array([0, 4]), np.ones(2, np.float32), ValueError,
         "neighbour row of node 3 holds 4 at position 1, outside 0..3"),
        (np.array([-1]), KEEP, ValueError,
         "neighbour row of node 3 holds -1 at position 0, outside 0..3"),
        (np.array([2**32 + 5]), KEEP, ValueError,
         "neighbour row of node 3 holds 4294967301 at position 0, outside 0..3"),
        # The low 32 bits of these name node 1 and node 0; the entries do not.
        (np.array([2**32 + 1]), KEEP, ValueError,
         "neighbour row of node 3 holds 4294967297 at position 0, outside 0..3"),
        (np.array([0, -(2**32)]), np.ones(2, np.float32), ValueError,
         "neighbour row of node 3 holds -4294967296 at position 1, outside 0..3"),
        (np.array([2**40]), KEEP, ValueError,
         "neighbour row of node 3 holds 1099511627776 at position 0, outside 0..3"),
    ],
)
def test_bad_row_fails_and_keeps_earlier_labels(bad_neighbours, bad_weights, error, message):
    # Nodes 1 and 2 are labelled in this sweep before node 3's rows arrive.
    connections, weight_graph, log = make_graphs([[], [0], [1], [0]])
    if bad_neighbours is not KEEP:
        connections.rows[3] = bad_neighbours
    if bad_weights is not KEEP:
        weight_graph.rows[3] = bad_weights
    labels = labels_of(6, -1, -1, -1)
    with pytest.raises(error) as info:
        wlp(connections, weight_graph, labels)
    assert str(info.value) == message
    assert labels.tolist() == [6, 6, 6, -1]
    assert log[:4] == [("c", 1), ("w", 1), ("c", 2), ("w", 2)]
    assert log[4] == ("c", 3)


def test_none_weight_row_is_refused():
    connections, weights, log = make_graphs([[], [0]], [[], None])
    labels = labels_of(6, -1)
    with pytest.raises(TypeError) as info:
        wlp(connections, weights, labels)
    assert str(info.value) == "weights.to_numpy(1) returned None instead of a weight row"
    assert log == [("c", 1), ("w", 1)] and labels.tolist() == [6, -1]


def test_none_rows_with_an_empty_neighbour_row_are_still_refused():
    connections, weights, _ = make_graphs([[], np.zeros(0, np.int64)], [[], None])
    with pytest.raises(TypeError):
        wlp(connections, weights, labels_of(6, -1))


def test_exceptions_from_to_numpy_propagate_unchanged():
    boom = KeyError("row 2")
    connections, weights, log = make_graphs([[], [0], boom])
    labels = labels_of(6, -1, -1)
    with pytest.raises(KeyError) as info:
        wlp(connections, weights, labels)
    assert info.value is boom
    assert labels.tolist() == [6, 6, -1]


@pytest.mark.parametrize(
    "row",
    [
        np.array([9, 0, 9], np.int64)[1:2],
        np.array([0, 7, 0, 7], np.int64)[::2],
        np.array([0, 9, 0], np.int64)[::-2],
    ],
)
def test_strided_and_read_only_rows_are_accepted(row):
    row.flags.writeable = False
    weights = np.array([1.0, 1.0], np.float32)
    weights.flags.writeable = False
    connections, weight_graph, _ = make_graphs([[], row], [[], weights])
    labels = labels_of(2, -1)
    wlp(connections, weight_graph, labels)
    assert labels.tolist() == [2, 2]


class ExportsOnce(np.ndarray):
    """An array whose buffer can be had only once."""

    exports = 0

    def __buffer__(self, flags):
        type(self).exports += 1
        if type(self).exports > 1:
            raise RuntimeError("no second export")
        return memoryview(self.view(np.ndarray))


def test_previous_row_that_cannot_be_reacquired():
    ExportsOnce.exports = 0
    first = np.array([0], np.int64).view(ExportsOnce)
    connections, weights, _ = make_graphs([[], first, np.array([0], np.int32)])
    labels = labels_of(6, -1, -1)
    with pytest.raises(ValueError) as info:
        wlp(connections, weights, labels)
    assert str(info.value) == (
        "Buffer acquisition failed on assignment; and then reacquiring the old buffer "
        "failed too!"
    )
    assert labels.tolist() == [6, 6, -1]


def test_fallback_row_is_kept_from_one_sweep_to_the_next():
    # Node 2's row is the last neighbour row of the first sweep; node 1's
    # second visit brings a bad row, and falling back means exporting node
    # 2's row once more.
    ExportsOnce.exports = 0
    visits_of_1 = []

    class SecondVisitGoesBad(RecordingGraph):
        def to_numpy(self, i):
            row = super().to_numpy(i)
            if i == 1:
                visits_of_1.append(i)
                if len(visits_of_1) == 2:
                    return np.array([0], np.int32)
            return row

    log = []
    connections = SecondVisitGoesBad(
        [np.array([], np.int64), np.array([2]), np.array([0]).view(ExportsOnce)],
        tag="c", log=log)
    weights = RecordingGraph([np.zeros(0, np.float32)] + [np.ones(1, np.float32)] * 2,
                             tag="w", log=log)
    labels = labels_of(6, -1, -1)
    with pytest.raises(ValueError) as info:
        wlp(connections, weights, labels)
    assert str(info.value).startswith("Buffer acquisition failed on assignment")
    assert labels.tolist() == [6, -1, 6]
    assert log == [("c", 1), ("w", 1), ("c", 2), ("w", 2), ("c", 1)]


# ----------------------------------------------------- direct vs buffer


class AsSubclass:
    """Serves another graph's rows, optionally turned into something else."""

    def __init__(self, graph, convert):
        self.graph = graph
        self.convert = convert

    def to_numpy(self, i):
        return self.convert(self.graph.to_numpy(i))


def blob_graph(seed, n=300, k=6, labelled=0.1, symmetric=True):
    from sklearn.datasets import make_blobs

    x, y = make_blobs(n_samples=n, centers=4, n_features=3, random_state=seed)
    connections, weights = knn_graph(x, k, symmetric=symmetric)
    rng = np.random.default_rng(seed)
    labels = np.where(rng.random(n) < labelled, y, -1).astype(np.int32)
    return connections, weights, labels


def exact(row):
    return row


def subclass(row):
    return row.view(PlainSubclass)


def frozen(row):
    row = row.copy()
    row.flags.writeable = False
    return row


@pytest.mark.parametrize("seed", [0, 1])
def test_subclass_rows_give_identical_labels(seed):
    connections, weights, labels = blob_graph(seed)
    results = []
    for convert in (exact, subclass, frozen, lambda r: frozen(r).view(PlainSubclass)):
        got = labels.copy()
        wlp(AsSubclass(connections, convert), AsSubclass(weights, convert), got)
        results.append(got.tolist())
    assert all(r == results[0] for r in results)
    assert results[0] != labels.tolist()


@pytest.mark.parametrize(
    "neighbour_convert, weight_convert",
    [
        (lambda r: r.astype(np.int32), exact),
        (lambda r: r.astype(np.float64), exact),
        (lambda r: r.reshape(1, -1), exact),
        (lambda r: r.astype(">i8"), exact),
        (exact, lambda r: r.astype(np.float64)),
        (exact, lambda r: r.astype(np.float16)),
        (exact, lambda r: r.reshape(-1, 1)),
        (exact, lambda r: r.astype(np.int32)),
    ],
)
def test_subclass_rows_give_identical_messages(neighbour_convert, weight_convert):
    connections, weights, labels = blob_graph(3, n=40, k=3)
    outcomes = []
    for wrap in (exact, subclass):
        got = labels.copy()
        with pytest.raises(ValueError) as info:
            wlp(AsSubclass(connections, lambda r: wrap(neighbour_convert(r))),
                AsSubclass(weights, lambda r: wrap(weight_convert(r))), got)
        outcomes.append((str(info.value), got.tolist()))
    assert outcomes[0] == outcomes[1]


# ------------------------------------------------------------- numpy use


def test_numpy_calls():
    recorder = RecordingNumpy()
    connections, weights, _ = make_graphs([[], [0], [1]])
    labels = labels_of(5, -1, -1)
    with module_np(recorder):
        result = wlp(connections, weights, labels)
    assert recorder.log == [("zeros", int, 3, np.float64), ("asarray",)]
    assert result.tolist() == [5, 5, 5]


def test_np_rebound_during_the_call_is_used_for_the_result():
    recorder = RecordingNumpy()

    class Rebinding(RecordingGraph):
        def to_numpy(self, i):
            module.np = recorder
            return super().to_numpy(i)

    log = []
    connections = Rebinding([np.array([], np.int64), np.array([0])], tag="c", log=log)
    weights = RecordingGraph([np.array([], np.float32), np.ones(1, np.float32)], tag="w", log=log)
    with module_np(np):
        wlp(connections, weights, labels_of(1, -1))
    assert recorder.log == [("asarray",)]


def test_deleted_np():
    connections, weights, log = make_graphs([[], [0]])
    labels = labels_of(1, -1)
    with module_np(_DELETE):
        with pytest.raises(NameError) as info:
            wlp(connections, weights, labels)
        assert str(info.value) == "name 'np' is not defined"
        builtins.np = np
        try:
            wlp(connections, weights, labels)
        finally:
            del builtins.np
    assert log == [("c", 1), ("w", 1)]
    assert labels.tolist() == [1, 1]


@pytest.mark.parametrize(
    "zeros, error, message",
    [
        (lambda n, dtype: np.zeros(n - 1, dtype), ValueError,
         "the confidence array has 2 entries, 3 needed"),
        (lambda n, dtype: None, ValueError, "the confidence array has 0 entries, 3 needed"),
        (lambda n, dtype: [0.0] * n, TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda n, dtype: np.zeros(n, np.float32), ValueError,
         "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
        (lambda n, dtype: frozen(np.zeros(n, dtype)), ValueError, None),
    ],
)
def test_unusable_confidence_array(zeros, error, message):
    connections, weights, log = make_graphs([[], [0], [1]])
    labels = labels_of(5, -1, -1)
    with module_np(RecordingNumpy(zeros)), pytest.raises(error) as info:
        wlp(connections, weights, labels)
    if message is not None:
        assert str(info.value) == message
    assert log == [] and labels.tolist() == [5, -1, -1]


def test_confidence_array_with_strides_and_extra_room():
    def zeros(n, dtype):
        return np.zeros(3 * n + 4, dtype)[::3]

    connections, weights, _ = make_graphs([[1], [2], []])
    labels = labels_of(-1, -1, 5)
    with module_np(RecordingNumpy(zeros)):
        wlp(connections, weights, labels)
    assert labels.tolist() == [5, 5, 5]


def test_errors_from_numpy_propagate():
    boom = MemoryError("no zeros today")

    def zeros(n, dtype):
        raise boom

    with module_np(RecordingNumpy(zeros)), pytest.raises(MemoryError) as info:
        wlp(*make_graphs([[]])[:2], labels_of(-1))
    assert info.value is boom


# ----------------------------------------------------------- model checks


@pytest.mark.parametrize(
    "seed, k, symmetric, kwargs",
    [
        (0, 5, True, {}),
        (1, 8, True, {}),
        (2, 4, False, {}),
        (3, 6, True, {"max_iterations": 2}),
        (4, 6, False, {"tolerance": 0.0, "max_iterations": 6}),
        (5, 3, False, {"tolerance": 50.0}),
    ],
)
def test_matches_model_on_knn_graphs(seed, k, symmetric, kwargs):
    connections, weights, labels = blob_graph(seed, n=400, k=k, labelled=0.05,
                                              symmetric=symmetric)
    n = labels.size
    neighbour_rows = [connections.to_numpy(i) for i in range(n)]
    weight_rows = [weights.to_numpy(i) for i in range(n)]
    check_against_model(neighbour_rows, weight_rows, labels.tolist(), **kwargs)


def test_matches_model_with_duplicate_points():
    # Duplicated points sit at distance 0: infinite pulls, and ties among them.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 2)).round(1)
    x = np.concatenate([x, x[:20]])
    connections, weights = knn_graph(x, 4)
    labels = np.where(rng.random(len(x)) < 0.15, rng.integers(0, 3, len(x)), -1)
    check_against_model([connections.to_numpy(i) for i in range(len(x))],
                        [weights.to_numpy(i) for i in range(len(x))], labels.tolist())


@pytest.mark.parametrize("spread", [1, 1 << 20, 7919])
@pytest.mark.parametrize("distinct", [10, 17, 40, 500])
def test_matches_model_on_rows_with_many_labels(distinct, spread):
    # Hubs meet more labels than a short scan suits, so the table indexes
    # them; ties between equal weights must still go to the first label met.
    rng = np.random.default_rng(distinct)
    n = 600
    labels = np.full(n, -1)
    labelled = rng.random(n) < 0.6
    labels[labelled] = rng.integers(-distinct // 2, distinct - distinct // 2,
                                    labelled.sum()) * spread
    labels[:5] = -1
    neighbour_rows = [rng.integers(0, n, 300) for _ in range(5)]
    neighbour_rows += [rng.integers(0, n, 3) for _ in range(n - 5)]
    weight_rows = [rng.choice(np.array([0.5, 1.0, 2.0], np.float32), len(r))
                   for r in neighbour_rows]
    check_against_model(neighbour_rows, weight_rows, labels.tolist())


WEIGHT_VALUES = st.sampled_from(
    [1.0, 2.0, 0.5, 1000.0, 1e-30, 0.0, -0.0, -0.5, math.inf, math.nan, 3.0, 0.25]
)


@st.composite
def small_graphs(draw):
    n = draw(st.integers(1, 10))
    labels = draw(st.lists(st.sampled_from([-1, -1, -1, 0, 1, 2, -2]), min_size=n, max_size=n))
    neighbour_rows, weight_rows = [], []
    for _ in range(n):
        row = draw(st.lists(st.integers(0, n - 1), max_size=6))
        extra = draw(st.integers(0, 2))
        neighbour_rows.append(row)
        weight_rows.append(draw(st.lists(WEIGHT_VALUES, min_size=len(row) + extra,
                                         max_size=len(row) + extra)))
    kwargs = {}
    tolerances = [1e-3, 0.5, 1.0, 2.0, 1e-7]
    if draw(st.booleans()):
        kwargs["max_iterations"] = draw(st.integers(0, 5))
        # Only a sweep limit keeps these from running the default 50000 sweeps.
        tolerances += [0.0, -1.0, math.nan]
    if draw(st.booleans()):
        kwargs["tolerance"] = draw(st.sampled_from(tolerances))
    return neighbour_rows, weight_rows, labels, kwargs


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(small_graphs())
def test_matches_model_on_small_graphs(case):
    neighbour_rows, weight_rows, labels, kwargs = case
    check_against_model(neighbour_rows, weight_rows, labels, **kwargs)


# ------------------------------------------------------------ references


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def scenario(neighbours, weights=None, labels=(6, -1, -1, -1), **kwargs):
    connections, weight_graph, log = make_graphs(neighbours, weights)
    return connections, weight_graph, labels_of(*labels), kwargs


SCENARIOS = {
    "success": lambda: scenario([[], [0], [1], [2, 0]], [[], [0.5], [2.0], [1.0, 1.0]],
                                max_iterations=10**6, tolerance=FloatSubclass(1e-3)),
    "bad-neighbour-dtype": lambda: scenario([[], [0], [1], np.array([0], np.int32)]),
    "bad-weight-dtype": lambda: scenario([[], [0], [1], [0]], [[], [1], [1], np.ones(1)]),
    "list-row": lambda: scenario([[], [0], [1], np.array([0])], [[], [1], [1], [1.0]]),
    "none-neighbours": lambda: scenario([[], [0], [1], None]),
    "none-weights": lambda: scenario([[], [0], [1], [0]], [[], [1], [1], None]),
    "bad-index": lambda: scenario([[], [0], [1], [9]]),
    "short-weights": lambda: scenario([[], [0], [1], [0, 1]], [[], [1], [1], [1]]),
    "raising-row": lambda: scenario([[], [0], [1], KeyError("x")]),
    "bad-max-iterations": lambda: scenario([[], [0], [1], [2]], max_iterations=-(10**30)),
    "bad-tolerance": lambda: scenario([[], [0], [1], [2]], tolerance=HasIndex("x")),
    "short-confidence": lambda: scenario([[], [0], [1], [2]]),
    "deleted-np": lambda: scenario([[], [0], [1], [2]]),
}

NUMPY_FOR = {
    "short-confidence": RecordingNumpy(lambda n, dtype: np.zeros(n - 1, dtype)),
    "deleted-np": _DELETE,
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_references_are_returned(name):
    connections, weights, labels, kwargs = SCENARIOS[name]()
    if name == "list-row":
        weights.rows[3] = [1.0]
    rows = [r for r in connections.rows + weights.rows if r is not None]
    tracked = [connections, weights, labels, *rows, *kwargs.values()]
    start = labels.copy()

    def call():
        labels[:] = start
        try:
            result = wlp(connections, weights, labels, **kwargs)
        except Exception as exc:  # noqa: BLE001 - every failure path is the point
            return type(exc)
        assert sys.getrefcount(result) == 2
        return None

    with module_np(NUMPY_FOR.get(name, np)):
        outcome = call()
        assert (outcome is None) == (name == "success")
        gc.collect()
        before = refcounts(tracked)
        for _ in range(3000):
            assert call() is outcome
        gc.collect()
        assert refcounts(tracked) == before


# ------------------------------------------------------------- Ctrl-C

# The child ends itself (SIGALRM's default action) should the call run on.
INTERRUPT_CHILD = """
import os, signal, subprocess, time
from types import SimpleNamespace
import numpy as np
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import weighted_label_propagation

signal.alarm(60)
# From another process: a thread of this one would wait for the lock.
subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {{os.getpid()}}"])
start = time.perf_counter()
labels = np.array({labels}, np.int32)
# Rows served by a builtin: no Python code runs that could notice the signal.
rows = {rows}
connections = SimpleNamespace(to_numpy=[np.array(r, np.int64) for r in rows].__getitem__)
weights = SimpleNamespace(to_numpy=[np.ones(len(r), np.float32) for r in rows].__getitem__)
try:
    weighted_label_propagation(connections, weights, labels, max_iterations=10**15, tolerance=0.0)
    print("returned", labels.tolist())
except KeyboardInterrupt:
    print("interrupted", labels.tolist())
print(time.perf_counter() - start)
"""


@pytest.mark.parametrize(
    "labels, rows, expected",
    [
        # Node 2 never finds a label, so every sweep processes it: only
        # Ctrl-C ends the call, and the label given in the first sweep stays.
        ([4, -1, -1], [[], [0], []], "interrupted [4, 4, -1]"),
        # Every node labelled: the first sweep processes none, and nothing
        # can change after it, so the call ends there.
        ([4, 5], [[1], [0]], "returned [4, 5]"),
    ],
)
def test_a_run_that_cannot_end_by_itself_ends_on_ctrl_c(run_python, labels, rows, expected):
    out = run_python(INTERRUPT_CHILD.format(labels=labels, rows=rows)).stdout.splitlines()
    assert out[0] == expected
    assert float(out[1]) < 30

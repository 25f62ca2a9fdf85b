"""Property-based fuzzing of the three native functions.

Every example runs the plain-Python model (tests/models.py) and the native
function on the same recording objects.  Properties:

- the process survives (a crash ends the whole run);
- a native failure is an exception of a standard type, or the very type a
  caller's object raised;
- the native outcome is the model's: the same result, or a failure where
  the model fails, with the same sequence of ``to_numpy`` calls either way;
- inputs that a function must not change stay as they were, and the labels
  that weighted_label_propagation wrote before a failure are the model's;
- any mix of positional and keyword arguments binds as in Python.

The examples are derandomised and no example database is kept, so every run
(CI's included) tries the same inputs; see SCALE for a longer hunt.
"""

from __future__ import annotations

import array
import ctypes
import inspect
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from models import (
    INT,
    Expected,
    cluster_refine_model,
    components_model,
    contiguous_values,
    propagation_model,
    real_of,
    size_of,
)

from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine
from korlith.algorithms.src.linkgraph.binaries.graph_components import (
    find_connected_components,
)
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
    weighted_label_propagation,
)

# KORLITH_FUZZ_SCALE=20 runs twenty times the examples, new ones on every
# run, for a longer hunt by hand; without it the examples are CI's.
SCALE = float(os.environ.get("KORLITH_FUZZ_SCALE", "0")) or None


def fuzz_settings(examples):
    return settings(
        max_examples=int(examples * (SCALE or 1)),
        deadline=None,
        derandomize=SCALE is None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


FUZZ = fuzz_settings(150)



class Boom(Exception):
    """Raised by the fuzzed objects themselves; must come through unchanged."""


# --------------------------------------------------------- recording objects


class Raises:
    """A stand-in value that makes its reader raise ``Boom(tag)``."""

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return f"Raises({self.tag!r})"


class FuzzGraph:
    """Serves fixed row objects and logs every request.

    A row that is a `Raises` makes the request raise; a node past the end
    of the rows raises the list's IndexError.
    """

    def __init__(self, rows, log, tag="c"):
        self.rows = rows
        self.log = log
        self.tag = tag

    def to_numpy(self, i):
        self.log.append((self.tag, i))
        row = self.rows[i]
        if isinstance(row, Raises):
            raise Boom(row.tag)
        return row

    def __repr__(self):
        return f"FuzzGraph({self.rows!r})"


class FuzzInput:
    """An _AlgorithmInput whose attribute reads are logged (and may raise)."""

    def __init__(self, log, **values):
        self._log = log
        self._values = values

    def _read(self, name):
        self._log.append(("X", name))
        value = self._values[name]
        if isinstance(value, Raises):
            raise Boom(value.tag)
        return value

    n = property(lambda self: self._read("n"))
    labeled_indices = property(lambda self: self._read("labeled_indices"))
    labeled_count = property(lambda self: self._read("labeled_count"))

    def __repr__(self):
        return f"FuzzInput({self._values!r})"


class IntLike:
    """Converts through ``__int__`` only, to `value` (or raises)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, Raises):
            raise Boom(self.value.tag)
        return self.value

    def __repr__(self):
        return f"IntLike({self.value!r})"


class Sub(np.ndarray):
    """An ndarray subclass: takes the buffer path instead of the direct one."""


# ------------------------------------------------------------- comparison


def outcome(call, log):
    """(kind, value, log) of one call: 'ok' with the result, 'expected' with
    the model's prediction, or 'raised' with the exception."""
    del log[:]
    try:
        value = call()
    except Expected as exc:
        return "expected", exc, list(log)
    except Exception as exc:  # noqa: BLE001 - compared below
        return "raised", exc, list(log)
    return "ok", value, list(log)


def assert_same_outcome(model, native, same_result):
    m_kind, m_value, m_log = model
    n_kind, n_value, n_log = native
    if n_kind == "raised" and not isinstance(n_value, Boom):
        # The interpreter's own exception types, NumPy's and scikit-learn's
        # included (theirs are builtins too).
        assert type(n_value).__module__ == "builtins", f"non-standard {type(n_value)}: {n_value}"
    if m_kind == "ok":
        assert n_kind == "ok", f"native failed where the model did not: {n_value!r}"
        same_result(n_value, m_value)
    elif m_kind == "expected":
        assert n_kind == "raised", f"native returned where the model failed: {m_value.what}"
        assert isinstance(n_value, m_value.errors), (
            f"{type(n_value).__name__}: {n_value} where the model expected "
            f"{[e.__name__ for e in m_value.errors]} ({m_value.what})"
        )
    else:
        assert n_kind == "raised", f"native returned where the model raised {m_value!r}"
        assert type(n_value) is type(m_value) and n_value.args == m_value.args, (
            f"{n_value!r} where the model raised {m_value!r}"
        )
    assert n_log == m_log


def snapshot(obj):
    """Enough of an object to tell whether a call changed it."""
    if isinstance(obj, np.ndarray):
        return ("array", obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable,
                obj.tobytes())
    if isinstance(obj, (bytearray, array.array)):
        return ("buffer", bytes(obj))
    return ("object", id(obj))


# ---------------------------------------------------------------- rows


def laid_out(values, dtype, layout):
    """`values` as a `dtype` array in one of the layouts both row kinds accept,
    or None for a layout that is not one of them."""
    values = np.asarray(values, dtype=dtype)
    if layout == "plain":
        return values
    if layout == "strided":
        out = np.zeros(2 * len(values), dtype=dtype)[::2]
        out[:] = values
        return out
    if layout == "readonly":
        values.flags.writeable = False
        return values
    if layout == "subclass":
        return values.view(Sub)
    if layout == "unaligned":
        raw = np.zeros(values.itemsize * len(values) + 1, dtype=np.uint8)
        out = raw[1:].view(dtype)
        out[:] = values
        return out
    return None


def row_object(values, layout):
    """`values` as an int64 array laid out one of several acceptable ways."""
    shared = laid_out(values, np.int64, layout)
    if shared is not None:
        return shared
    values = np.asarray(values, dtype=np.int64)
    if layout == "reversed":
        return values[::-1].copy()[::-1]
    if layout == "longlong":
        return values.astype(np.longlong)
    if layout == "frombuffer":
        return np.frombuffer(values.tobytes(), dtype=np.int64)
    raise AssertionError(layout)


GOOD_LAYOUTS = ["plain", "strided", "reversed", "readonly", "subclass", "unaligned", "longlong",
                "frombuffer"]


@st.composite
def good_row(draw, n):
    values = draw(st.lists(st.integers(0, n - 1), max_size=6)) if n else []
    return row_object(values, draw(st.sampled_from(GOOD_LAYOUTS)))


BAD_ROWS = ["list", "none", "raises", "int32", "float", "uint64", "bool", "2d", "0d",
            "bigendian", "object", "out_of_range", "wide"]


@st.composite
def odd_row(draw, n):
    """A row object that a caller could hand back but that is not a row."""
    kind = draw(st.sampled_from(BAD_ROWS))
    values = draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=4))
    if kind == "list":
        return values
    if kind == "none":
        return None
    if kind == "raises":
        return Raises(f"row {draw(st.integers(0, 99))}")
    if kind == "int32":
        return np.array(values, dtype=np.int32)
    if kind == "float":
        return np.array(values, dtype=np.float64)
    if kind == "uint64":
        return np.array(values, dtype=np.uint64)
    if kind == "bool":
        return np.array(values, dtype=bool)
    if kind == "2d":
        return np.array(values, dtype=np.int64).reshape(1, -1)
    if kind == "0d":
        return np.array(values[0] if values else 0, dtype=np.int64)
    if kind == "bigendian":
        return np.array(values, dtype=">i8")
    if kind == "object":
        return np.array(values, dtype=object)
    if kind == "wide":
        # High bits make an entry another number, never another node.
        values = np.array(values + [0], dtype=np.int64)
        return values + np.array([2**32, -(2**32), 7 * 2**32])[np.arange(len(values)) % 3]
    if kind == "out_of_range":
        bad = draw(st.sampled_from([-1, n, n + 7, 2**31 - 1, -(2**31), 2**63 - 1, -(2**63)]))
        return np.array(values + [bad], dtype=np.int64)
    raise AssertionError(kind)


# ------------------------------------------------ find_connected_components


def same_components(got, want):
    components, flags = got
    want_components, want_flags = want
    assert type(got) is tuple and type(components) is list
    assert [(list(nodes), flag) for nodes, flag in components] == want_components
    for nodes, flag in components:
        assert type(nodes) is list and type(flag) is int
        assert all(type(u) is int for u in nodes)
    assert type(flags) is np.ndarray and flags.dtype == np.uint8
    assert flags.tolist() == want_flags


def count_value(true_value):
    """`true_value` itself, usually, or another object a caller could give."""
    return st.one_of(
        *[st.just(true_value)] * 6,
        st.sampled_from([
            np.int64(true_value), float(true_value) + 0.75, IntLike(true_value), bool(true_value),
        ]),
        st.sampled_from([
            -1, 2**31, -(2**31) - 1, 2**64, "3", None, float("nan"), float("inf"),
            float("-inf"), IntLike(Raises("__int__")), IntLike(2.5), Raises("attribute"),
        ]),
    )


@st.composite
def labelled_list(draw, n):
    indices = draw(st.lists(st.integers(-2, n + 1) if draw(st.booleans()) else
                            st.integers(0, max(n - 1, 0)), max_size=5))
    if n == 0 and draw(st.booleans()):
        indices = []
    kind = draw(st.sampled_from(["array"] * 10 + ["none", "readonly", "strided", "int32", "list",
                                                 "array.array", "bytearray", "2d", "subclass",
                                                 "ctypes", "scalar", "memoryview", "structured"]))
    a = np.array(indices, dtype=np.int64)
    value = {
        "array": lambda: a,
        "none": lambda: None,
        "readonly": lambda: (a.setflags(write=False), a)[1],
        "strided": lambda: np.repeat(a, 2)[::2],
        "int32": lambda: a.astype(np.int32),
        "list": lambda: indices,
        "array.array": lambda: array.array("q", indices),
        "bytearray": lambda: bytearray(a.tobytes()),
        "2d": lambda: a.reshape(1, -1),
        "subclass": lambda: a.view(Sub),
        # Standard-size format "<q".
        "ctypes": lambda: (ctypes.c_int64 * len(indices))(*indices),
        "scalar": lambda: np.int64(indices[0] if indices else 0),
        "memoryview": lambda: memoryview(bytearray(a.tobytes())).cast("q"),
        "structured": lambda: np.zeros(len(indices), dtype=[("i", np.int64)]),
    }[kind]()
    length = 0 if value is None or kind == "scalar" else len(indices)
    count = draw(st.one_of(st.just(length), st.integers(-3, length + 2)))
    return value, count


@st.composite
def component_cases(draw, valid_only):
    size = draw(st.integers(0, 9))
    if valid_only:
        rows = [draw(good_row(size)) for _ in range(size)]
        labelled = draw(st.lists(st.integers(0, size - 1), max_size=5)) if size else []
        count = draw(st.integers(-2, len(labelled)))
        values = dict(n=size, labeled_indices=np.array(labelled, dtype=np.int64),
                      labeled_count=count)
        return values, rows
    rows = [draw(good_row(size)) for _ in range(size)]
    odd = st.lists(st.integers(0, size - 1), max_size=2, unique=True) if size else st.just([])
    for i in draw(odd):
        rows[i] = draw(odd_row(size))
    labelled, count = draw(labelled_list(size))
    values = dict(
        n=draw(count_value(size)),
        labeled_indices=draw(st.sampled_from([labelled] * 9 + [Raises("labeled_indices")])),
        labeled_count=draw(count_value(count)),
    )
    return values, rows


def check_components(values, rows):
    log = []
    X = FuzzInput(log, **values)
    graph = FuzzGraph(rows, log)
    before = [snapshot(r) for r in rows] + [snapshot(v) for v in values.values()]
    model = outcome(lambda: components_model(X, graph), log)
    native = outcome(lambda: find_connected_components(X, graph), log)
    assert_same_outcome(model, native, same_components)
    assert [snapshot(r) for r in rows] + [snapshot(v) for v in values.values()] == before


@FUZZ
@given(component_cases(valid_only=True))
def test_components_match_the_model_on_valid_graphs(case):
    check_components(*case)


@fuzz_settings(200)
@given(component_cases(valid_only=False))
def test_components_match_the_model_on_any_input(case):
    check_components(*case)


# ---------------------------------------------------------------- binding


def python_signature(names, required):
    return inspect.Signature([
        inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                          default=inspect.Parameter.empty if i < required else None)
        for i, name in enumerate(names)
    ])


def binding_subjects():
    """Per function: its parameters, how many are required, a maker of
    fresh arguments (with the log their objects write to) and a reader of
    what a call did."""
    def components(log):
        X = FuzzInput(log, n=2, labeled_indices=np.array([1]), labeled_count=1)
        return [X, FuzzGraph([np.array([1]), np.array([0])], log)]

    def propagation(log):
        return [FuzzGraph([np.array([], dtype=np.int64), np.array([0])], log, "c"),
                FuzzGraph([np.array([], dtype=np.float32), np.array([1.0], dtype=np.float32)],
                          log, "w"),
                np.array([3, -1], dtype=np.int32), 7, 0.5]

    def refine(log):
        return [np.array([[0.0, 0.0], [0.1, 0.0], [4.0, 4.0], [3.0, 3.0]]),
                np.array([0, -1, 1, -1], dtype=np.int32), "manhattan", 3, 0]

    def components_result(r):
        return r[0], r[1].tolist()

    def array_result(r):
        return r.tolist()

    return {
        "find_connected_components": (find_connected_components, ["X", "connections"], 2,
                                      components, components_result),
        "weighted_label_propagation": (
            weighted_label_propagation,
            ["connections", "weights", "initial_labels", "max_iterations", "tolerance"], 3,
            propagation, array_result),
        "cluster_refine": (cluster_refine, ["points", "labels_in", "metric", "p", "threshold"], 2,
                           refine, array_result),
    }


SUBJECTS = binding_subjects()


@st.composite
def argument_mixes(draw, names):
    """How many values go by position (one too many at most), and which
    names go by keyword: parameters, near misses and a name that is no
    string."""
    positional = draw(st.integers(0, len(names) + 1))
    keywords = draw(st.lists(st.sampled_from(list(names) + ["x", "extra", names[0] + " ", "", 1]),
                             unique=True, max_size=4))
    return positional, keywords


@pytest.mark.parametrize("function", sorted(SUBJECTS))
@fuzz_settings(60)
@given(data=st.data())
def test_binding_follows_python_rules(function, data):
    """Any mix of positional and keyword arguments is bound as Python binds
    a def of the same parameters: a mix Python refuses fails with TypeError
    before anything is read or written; any other gives what the call with
    the same values by position gives."""
    native, names, required, make, result_of = SUBJECTS[function]
    positional, keywords = data.draw(argument_mixes(names))
    log = []
    values = make(log)
    args = (values + ["surplus"])[:positional]
    kwargs = {k: values[names.index(k)] if k in names else "junk" for k in keywords}
    before = [snapshot(v) for v in values]
    try:
        bound = python_signature(names, required).bind(*args, **kwargs)
    except TypeError:
        with pytest.raises(TypeError):
            native(*args, **kwargs)
        assert log == [] and [snapshot(v) for v in values] == before
        return
    got = result_of(native(*args, **kwargs))
    got_log = list(log)
    # The same values by position, on fresh inputs; parameters left out
    # keep their defaults.
    log.clear()
    fresh = make(log)
    given_names = list(bound.arguments)
    positional_form = [fresh[names.index(k)] for k in names[:len(given_names)]]
    if given_names != names[:len(given_names)]:
        # Some optional one was skipped: only keywords can say that.
        assert result_of(native(**{k: fresh[names.index(k)] for k in given_names})) == got
    else:
        assert result_of(native(*positional_form)) == got
    assert log == got_log


# ------------------------------------------------ weighted_label_propagation

WEIGHTS = [1.0, 1.0, 0.5, 2.0, 3.0, 1000.0, 0.0, -0.0, -1.5, 1e-30, 1e30, float("nan"),
           float("inf"), float("-inf")]
LABELS = [-1, -1, -1, 0, 1, 2, 7, -2]


def weight_object(values, layout):
    """`values` as a float32 row laid out one of several acceptable ways."""
    shared = laid_out(values, np.float32, layout)
    if shared is not None:
        return shared
    if layout == "longer":
        return np.append(np.asarray(values, dtype=np.float32), np.float32(9.0))
    raise AssertionError(layout)


WEIGHT_LAYOUTS = ["plain", "plain", "longer", "strided", "readonly", "subclass", "unaligned"]


@st.composite
def odd_weight_row(draw, length):
    kind = draw(st.sampled_from(["short", "float64", "list", "none", "raises", "2d", "int32",
                                 "float16", "bigendian"]))
    values = [1.0] * length
    return {
        # With no edges a row cannot be short; it is of the wrong type instead.
        "short": lambda: np.ones(length - 1, dtype=np.float32) if length else
        np.ones(0, dtype=np.float64),
        "float64": lambda: np.array(values, dtype=np.float64),
        "list": lambda: values,
        "none": lambda: None,
        "raises": lambda: Raises("weights"),
        "2d": lambda: np.array(values, dtype=np.float32).reshape(1, -1),
        "int32": lambda: np.array(values, dtype=np.int32),
        "float16": lambda: np.array(values, dtype=np.float16),
        "bigendian": lambda: np.array(values, dtype=">f4"),
    }[kind]()


def label_buffer(values, kind):
    """The caller's label buffer, laid out or typed one of several ways."""
    a = np.array(values, dtype=np.int32)
    return {
        "array": lambda: a,
        "array.array": lambda: array.array("i", values),
        "subclass": lambda: a.view(Sub),
        "none": lambda: None,
        "int64": lambda: a.astype(np.int64),
        "readonly": lambda: (a.setflags(write=False), a)[1],
        "strided": lambda: np.repeat(a, 2)[::2],
        "2d": lambda: a.reshape(1, -1),
        "list": lambda: list(values),
        "bytearray": lambda: bytearray(a.tobytes()),
        "uint32": lambda: a.astype(np.uint32),
    }[kind]()


@st.composite
def propagation_cases(draw, valid_only):
    size = draw(st.integers(0, 9))
    rows, weight_rows = [], []
    for _ in range(size):
        values = draw(st.lists(st.integers(0, size - 1), max_size=5))
        rows.append(row_object(values, draw(st.sampled_from(GOOD_LAYOUTS))))
        weight_rows.append(weight_object(draw(st.lists(st.sampled_from(WEIGHTS),
                                                       min_size=len(values),
                                                       max_size=len(values))),
                                         draw(st.sampled_from(WEIGHT_LAYOUTS))))
    labels = draw(st.lists(st.sampled_from(LABELS), min_size=size, max_size=size))
    kwargs = {}
    if draw(st.booleans()):
        kwargs["max_iterations"] = draw(st.integers(0, 4))
    if draw(st.booleans()):
        kwargs["tolerance"] = draw(st.sampled_from([0.0, -1.0, float("nan"), 1e-3, 0.5, 5.0,
                                                    float("inf"), 1, np.float32(0.25)]))
        if not kwargs["tolerance"] > 0:
            # Such a tolerance never stops the sweeps: keep their number small.
            kwargs["max_iterations"] = draw(st.integers(0, 4))
    kind = "array"
    if not valid_only:
        odd = st.lists(st.integers(0, size - 1), max_size=2, unique=True) if size else st.just([])
        for i in draw(odd):
            if draw(st.booleans()):
                rows[i] = draw(odd_row(size))
            else:
                weight_rows[i] = draw(odd_weight_row(len(weight_rows[i])))
        kind = draw(st.sampled_from(["array"] * 12 + ["array.array", "subclass", "none", "int64",
                                                      "readonly", "strided", "2d", "list",
                                                      "bytearray", "uint32"]))
        if draw(st.integers(0, 9)) == 7:
            kwargs["max_iterations"] = draw(st.sampled_from(
                [-1, 2**64, "3", 2.5, None, True, IntLike(2), IntLike(Raises("__int__")),
                 float("nan")]))
        if draw(st.integers(0, 9)) == 7:
            kwargs["tolerance"] = draw(st.sampled_from(["x", None, IntLike(1), 2**2000, True]))
    elif draw(st.booleans()):
        kind = draw(st.sampled_from(["array.array", "subclass"]))
    return rows, weight_rows, labels, kind, kwargs


def check_propagation(rows, weight_rows, labels, kind, kwargs):
    log = []
    connections = FuzzGraph(rows, log, "c")
    weights = FuzzGraph(weight_rows, log, "w")
    initial = label_buffer(labels, kind)
    model_labels = None  # what the model writes, once the buffer is bound
    before = [snapshot(r) for r in rows + weight_rows]
    buffer_before = snapshot(initial)

    def model():
        nonlocal model_labels
        values = contiguous_values(initial, INT)
        max_iterations = size_of(kwargs["max_iterations"]) if "max_iterations" in kwargs \
            else 50000
        tolerance = real_of(kwargs["tolerance"]) if "tolerance" in kwargs else 1e-3
        model_labels = values
        if values is None:
            return None
        propagation_model(connections, weights, model_labels, max_iterations, tolerance)
        return list(model_labels)

    def native():
        return weighted_label_propagation(connections, weights, initial, **kwargs)

    def same_labels(got, want):
        assert type(got) is np.ndarray
        if want is None:
            assert got.shape == () and got.item() is None
            return
        assert got.dtype == np.int32 and got.ndim == 1
        assert got.tolist() == want
        if isinstance(initial, np.ndarray) and want:
            assert np.shares_memory(got, initial)

    m = outcome(model, log)
    n = outcome(native, log)
    assert_same_outcome(m, n, same_labels)
    # Labels written before a failure stay written; nothing else is.
    if model_labels is not None:
        assert np.asarray(memoryview(initial)).tolist() == model_labels
    else:
        assert snapshot(initial) == buffer_before
    assert [snapshot(r) for r in rows + weight_rows] == before


@FUZZ
@given(propagation_cases(valid_only=True))
def test_propagation_matches_the_model_on_valid_graphs(case):
    check_propagation(*case)


@fuzz_settings(200)
@given(propagation_cases(valid_only=False))
def test_propagation_matches_the_model_on_any_input(case):
    check_propagation(*case)


# ------------------------------------------------------------ cluster_refine

METRICS = ["minkowski", "minkowski", "euclidean", "manhattan", "chebyshev"]
COORDINATES = [0.0, 1.0, -1.0, 2.0, 3.5, 10.0, -7.25, 0.5]
NON_FINITE = [float("nan"), float("inf"), float("-inf")]


def points_object(values, kind):
    a = np.array(values, dtype=np.float64)
    return {
        "array": lambda: a,
        "subclass": lambda: a.view(Sub),
        "memoryview": lambda: memoryview(a),
        "none": lambda: None,
        "float32": lambda: a.astype(np.float32),
        "readonly": lambda: (a.setflags(write=False), a)[1],
        "1d": lambda: a.ravel(),
        "fortran": lambda: np.asfortranarray(a) if a.shape[0] > 1 and a.shape[1] > 1 else a.T,
        "strided": lambda: np.repeat(a, 2, axis=0)[::2],
        "int64": lambda: a.astype(np.int64),
        "list": lambda: a.tolist(),
        "bytes": lambda: memoryview(a.tobytes()).cast("d", a.shape) if a.size else b"",
    }[kind]()


class CopiesInto(np.ndarray):
    """Labels whose copy() hands back memory of the points, reinterpreted:
    what the call writes into its working labels lands in the points."""

    target = None

    def copy(self, *args, **kwargs):
        raw = np.asarray(self.target).reshape(-1).view(np.int32)
        out = raw[: len(self)]
        out[:] = np.asarray(self)
        return out


def labels_object(values, kind, points=None):
    a = np.array(values, dtype=np.int32)
    if kind == "copies_into_points":
        if (not isinstance(points, np.ndarray) or not points.flags.writeable
                or not points.size or 2 * points.size < len(a)):
            return a
        sub = a.view(CopiesInto)
        sub.target = points
        return sub
    return {
        "array": lambda: a,
        "subclass": lambda: a.view(Sub),
        "readonly": lambda: (a.setflags(write=False), a)[1],
        "strided": lambda: np.repeat(a, 2)[::2],
        "reversed": lambda: a[::-1].copy()[::-1],
        "none": lambda: None,
        "int64": lambda: a.astype(np.int64),
        "list": lambda: list(values),
        "2d": lambda: a.reshape(1, -1),
        "short": lambda: a[:-1],
        "long": lambda: np.append(a, np.int32(-1)),
    }[kind]()


@st.composite
def refine_cases(draw, valid_only):
    n = draw(st.integers(0, 10))
    d = draw(st.integers(1, 3))
    coordinates = st.sampled_from(COORDINATES + (NON_FINITE if draw(st.integers(0, 4)) == 3
                                                 else []))
    values = [[draw(coordinates) for _ in range(d)] for _ in range(n)]
    labels = draw(st.lists(st.sampled_from([-1, -1, 0, 1, 2, 3, -2, 5]), min_size=n, max_size=n))
    kwargs = {}
    if draw(st.booleans()):
        kwargs["metric"] = draw(st.sampled_from(METRICS))
    if draw(st.booleans()):
        kwargs["p"] = draw(st.sampled_from([1, 2, 3]))
    if draw(st.booleans()):
        kwargs["threshold"] = draw(st.sampled_from([-1, 0, 1, 2, 3, 6, -5]))
    points_kind, labels_kind = "array", "array"
    if valid_only:
        points_kind = draw(st.sampled_from(["array"] * 4 + ["subclass", "memoryview"]))
        labels_kind = draw(st.sampled_from(["array"] * 4 + ["subclass", "readonly", "strided",
                                                            "reversed"]))
    else:
        points_kind = draw(st.sampled_from(["array"] * 8 + [
            "none", "float32", "readonly", "1d", "fortran", "strided", "int64", "list", "bytes"]))
        labels_kind = draw(st.sampled_from(["array"] * 8 + [
            "none", "int64", "list", "2d", "short", "long", "copies_into_points"]))
        if draw(st.integers(0, 9)) == 7:
            kwargs["metric"] = draw(st.sampled_from(["nope", None, type("S", (str,), {})("x"), 3]))
        if draw(st.integers(0, 9)) == 7:
            kwargs["p"] = draw(st.sampled_from([0, -1, 2.7, "2", 2**31, True, IntLike(1)]))
        if draw(st.integers(0, 9)) == 7:
            kwargs["threshold"] = draw(st.sampled_from([2.9, "1", -(2**31) - 1, False, None]))
    if n == 0 and points_kind == "bytes":
        points_kind = "array"
    points = points_object(values if n else np.zeros((0, d)), points_kind)
    return points, labels_object(labels, labels_kind, points), kwargs


def check_refine(points, labels_in, kwargs):
    log = []
    before = [snapshot(points), snapshot(labels_in)]

    def same_labels(got, want):
        assert isinstance(got, np.ndarray) and got is not labels_in
        assert type(got) is type(want) and got.dtype == np.int32
        assert got.tolist() == want.tolist()

    aliased = isinstance(labels_in, CopiesInto)
    saved = points.copy() if aliased else None
    m = outcome(lambda: cluster_refine_model(points, labels_in, **kwargs, given=tuple(kwargs)),
                log)
    if aliased:
        # The caller's own copy() wrote into the points: both runs start
        # from the same points, and only the rest is left unchanged.
        points[...] = saved
    n = outcome(lambda: cluster_refine(points, labels_in, **kwargs), log)
    assert_same_outcome(m, n, same_labels)
    assert [snapshot(points), snapshot(labels_in)] == before or aliased


# Means over non-finite coordinates warn; the outcome is what is compared.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@FUZZ
@given(refine_cases(valid_only=True))
def test_refine_matches_the_model_on_valid_input(case):
    check_refine(*case)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@fuzz_settings(200)
@given(refine_cases(valid_only=False))
def test_refine_matches_the_model_on_any_input(case):
    check_refine(*case)

"""cluster_refine: argument checks, the merge and noise steps, and the
sameness of the block-distance path with the one-pair-per-call path."""

import sys
import types

import numpy as np
import pytest
import sklearn
from sklearn.metrics import DistanceMetric

from korlith.algorithms.src.densegrp.binaries import cluster_refine as mod

from models import refine_model as model

cluster_refine = mod.cluster_refine

I32 = np.int32
INF = np.inf
NAN = np.nan


def lab(*values):
    return np.array(values, dtype=I32)


# --------------------------------------------------------------- helpers


class Delegating:
    """A metric object that is not scikit-learn's own: the module has to ask
    it one pair at a time."""

    def __init__(self, real, log=None):
        self.real = real
        self.log = log

    def pairwise(self, X, Y):
        if self.log is not None:
            self.log.append((np.array(X, dtype=float), np.array(Y, dtype=float)))
        return self.real.pairwise(X, Y)


class SingleCallsOnly:
    """Stands in for DistanceMetric and hands out Delegating metrics."""

    def __init__(self, log=None):
        self.log = log
        self.requests = []

    def get_metric(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        return Delegating(DistanceMetric.get_metric(*args, **kwargs), self.log)


@pytest.fixture
def single_calls(monkeypatch):
    """Rebinds the module's DistanceMetric so every distance is one call."""
    spy = SingleCallsOnly()
    monkeypatch.setattr(mod, "DistanceMetric", spy)
    return spy


def outcome(call):
    """What a call shows its caller: the labels, or the exception."""
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raised", type(exc), str(exc))
    return ("returned", type(result), result.dtype, result.tolist())


def both_paths(monkeypatch, *args, **kwargs):
    blocks = outcome(lambda: cluster_refine(*args, **kwargs))
    with monkeypatch.context() as m:
        m.setattr(mod, "DistanceMetric", SingleCallsOnly())
        singles = outcome(lambda: cluster_refine(*args, **kwargs))
    return blocks, singles


def clustered(seed, n=60, d=3, clusters=5, noise=0.25, spread=3, first_label=0):
    """Integer-valued points (many equal distances) around `clusters`
    centres, a share of them noise."""
    rng = np.random.default_rng(seed)
    centres = rng.integers(-20, 20, size=(clusters, d))
    which = rng.integers(0, clusters, size=n)
    points = (centres[which] + rng.integers(-spread, spread + 1, size=(n, d))).astype(float)
    labels = (which + first_label).astype(I32)
    labels[rng.random(n) < noise] = -1
    return points, labels


# ----------------------------------------------------- module and function


def test_module_namespace():
    assert mod.np is np
    assert mod.DistanceMetric is DistanceMetric
    assert mod.__test__ == {}
    assert mod.__doc__ is None
    assert cluster_refine.__name__ == cluster_refine.__qualname__ == "cluster_refine"
    assert cluster_refine.__module__ == "korlith.algorithms.src.densegrp.binaries.cluster_refine"
    assert cluster_refine.__defaults__ == ("minkowski", 2, -1)
    assert cluster_refine.__doc__ == (
        "cluster_refine(double[:, ::1] points, ndarray labels_in, str metric='minkowski', "
        "int p=2, int threshold=-1)"
    )


# ------------------------------------------------------- argument checks

GOOD_POINTS = np.array([[0.0, 0.0], [1.0, 1.0], [4.0, 4.0]])
GOOD_LABELS = lab(0, -1, 1)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # each row breaks two arguments: the one tested first must win
        (dict(points=GOOD_POINTS.astype(np.float32), p="x"), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (dict(points=np.zeros(3), threshold="x"), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (dict(points=readonly(GOOD_POINTS), labels_in=[0]), ValueError, "read-only"),
        (dict(points=np.zeros((2, 3)).T, labels_in=[0]), ValueError, "contiguous"),
        (dict(p="2", threshold="x"), TypeError, "an integer is required"),
        (dict(p=2**31, labels_in=[0]), OverflowError, ""),
        (dict(threshold=None, labels_in=[0]), TypeError, "an integer is required"),
        (dict(labels_in=[0, 1, 2], metric=5), TypeError,
         "Argument 'labels_in' has incorrect type (expected numpy.ndarray, got list)"),
        (dict(metric=MyStr("euclidean"), labels_in=GOOD_LABELS.astype(np.int64)), TypeError,
         "Argument 'metric' has incorrect type (expected str, got MyStr)"),
        (dict(metric=b"euclidean"), TypeError,
         "Argument 'metric' has incorrect type (expected str, got bytes)"),
        (dict(labels_in=GOOD_LABELS.astype(np.int64), metric="nope"), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (dict(labels_in=GOOD_LABELS.astype(np.uint32)), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
        (dict(labels_in=GOOD_LABELS.reshape(3, 1)), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # what scikit-learn raises, unchanged
        (dict(metric=None), ValueError, "Unrecognized metric 'None'"),
        (dict(metric="nope"), ValueError, "Unrecognized metric 'nope'"),
        (dict(p=0), ValueError, "p must be greater than 0"),
        (dict(labels_in=None), AttributeError, "'NoneType' object has no attribute 'copy'"),
    ],
)
def test_refused_arguments(kwargs, exc, message):
    args = dict(points=GOOD_POINTS, labels_in=GOOD_LABELS)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        cluster_refine(**args)
    assert message in str(info.value)


def test_metric_none_is_handed_to_get_metric(single_calls):
    with pytest.raises(ValueError, match="Unrecognized metric 'None'"):
        cluster_refine(GOOD_POINTS, GOOD_LABELS, None)
    assert single_calls.requests == [((None,), {})]


@pytest.mark.parametrize(
    "kwargs, request_",
    [
        (dict(), (("minkowski",), {"p": 2})),
        (dict(p=3.9), (("minkowski",), {"p": 3})),
        (dict(p=True), (("minkowski",), {"p": 1})),
        (dict(metric="euclidean", p=7), (("euclidean",), {})),
        (dict(metric="chebyshev"), (("chebyshev",), {})),
    ],
)
def test_get_metric_request(single_calls, kwargs, request_):
    cluster_refine(GOOD_POINTS, GOOD_LABELS, **kwargs)
    assert single_calls.requests == [request_]
    assert type(single_calls.requests[0][1].get("p", 0)) is int


class CopiesTo(np.ndarray):
    """An ndarray whose copy() answers with something chosen by the test."""

    result = None

    def copy(self, *args, **kwargs):
        return type(self).result


@pytest.mark.parametrize(
    "copy_result, exc, message",
    [
        ([0, -1, 1], TypeError, "Cannot convert list to numpy.ndarray"),
        (lab(0, -1, 1).astype(np.int64), ValueError,
         "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (readonly(lab(0, -1, 1)), ValueError, "read-only"),
        (lab(-1, -1), ValueError, "labels_in has 2 entries but points has 3 rows"),
    ],
)
def test_working_labels_checked(monkeypatch, copy_result, exc, message):
    monkeypatch.setattr(CopiesTo, "result", copy_result)
    labels = GOOD_LABELS.view(CopiesTo)
    with pytest.raises(exc, match=message):
        cluster_refine(GOOD_POINTS, labels)


def test_row_count_beyond_32_bits_refused():
    # no columns, so no memory: only the row count is out of range
    with pytest.raises(ValueError, match="points has 2147483648 rows"):
        cluster_refine(np.empty((2**31, 0)), lab())


# --------------------------------------------------- module-level names


def test_rebound_np_is_used_at_each_call(monkeypatch):
    seen = []

    def recording(name):
        real = getattr(np, name)

        def call(*args, **kwargs):
            seen.append((name, tuple(sorted(kwargs.items()))))
            return real(*args, **kwargs)

        return call

    fake = types.SimpleNamespace(**{n: recording(n) for n in ("unique", "array", "mean")})
    monkeypatch.setattr(mod, "np", fake)
    points = np.array([[0.0], [1.0], [9.0], [10.0], [2.0]])
    out = cluster_refine(points, lab(0, 0, 1, 1, -1))
    assert out.tolist() == [0, 0, 1, 1, 0]
    per_table = [("unique", ())] + [("array", ()), ("mean", (("axis", 0),))] * 2
    assert seen == per_table * 2


@pytest.mark.parametrize("name", ["np", "DistanceMetric"])
def test_deleted_name_gives_name_error(monkeypatch, name):
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        cluster_refine(GOOD_POINTS, GOOD_LABELS)


def test_builtins_stand_in_for_a_deleted_name(monkeypatch):
    import builtins

    monkeypatch.delattr(mod, "DistanceMetric")
    monkeypatch.setattr(builtins, "DistanceMetric", SingleCallsOnly(), raising=False)
    assert cluster_refine(GOOD_POINTS, GOOD_LABELS).tolist() == [0, 0, 1]


# ------------------------------------------------------------ algorithm

LINE = np.array([[0.0], [1.0], [10.0], [11.0], [20.0], [21.0], [2.0], [15.5], [30.0]])


@pytest.mark.parametrize(
    "labels, kwargs, expected",
    [
        # default threshold: nothing merges, noise goes to the nearest centroid
        (lab(0, 0, 1, 1, 2, 2, -1, -1, -1), {}, [0, 0, 1, 1, 2, 2, 0, 1, 2]),
        # no noise, nothing below the threshold: the labels come back as they were
        (lab(0, 0, 1, 1, 2, 2, 0, 1, 2), {}, [0, 0, 1, 1, 2, 2, 0, 1, 2]),
        # cluster 0 (centroid 0.5) below threshold 1 merges into 1 (10.5), not 2
        (lab(0, 0, 1, 1, 2, 2, -1, -1, -1), dict(threshold=1), [1, 1, 1, 1, 2, 2, 1, 2, 2]),
        # every cluster below the threshold: all noise, and noise stays noise
        (lab(0, 0, 1, 1, 2, 2, -1, -1, -1), dict(threshold=5), [-1] * 9),
        # all noise: a copy, no distance needed
        (lab(*[-1] * 9), {}, [-1] * 9),
        # -2 is a cluster: with threshold 0 it merges, -1 is only reassigned
        (lab(-2, -2, 0, 0, 1, 1, -1, -1, -1), dict(threshold=0), [0, 0, 0, 0, 1, 1, 0, 1, 1]),
        # negative labels below the threshold merge into the nearest one above it
        (lab(-5, -5, -3, -3, 4, 4, -1, -1, -1), dict(threshold=-3), [-3, -3, -3, -3, 4, 4, -3, 4, 4]),
    ],
)
def test_merge_and_noise(labels, kwargs, expected):
    before = labels.copy()
    out = cluster_refine(LINE, labels, **kwargs)
    assert out.tolist() == expected
    assert out.dtype == I32 and out is not labels and not np.shares_memory(out, labels)
    np.testing.assert_array_equal(labels, before)


def test_table_after_merge_includes_merged_points():
    # 0 (centroid 0) merges into 1 (centroid 4), whose centroid becomes 1.33.
    # The noise point at 7.2 would go to 1 by its old centroid (3.2 < 4.8 to
    # 2's 12) but goes to 2 by the new one (5.87 > 4.8).
    points = np.array([[0.0], [0.0], [4.0], [12.0], [7.2]])
    out = cluster_refine(points, lab(0, 0, 1, 2, -1), threshold=1)
    assert out.tolist() == [1, 1, 1, 2, 2]


def test_merge_uses_centroids_from_before_any_merge():
    # 0 and 1 are both below threshold 2; 1 is nearer to 0 than 2 is, but
    # only clusters at or above the threshold receive points.
    points = np.array([[0.0], [1.0], [5.0], [-1.0]])
    out = cluster_refine(points, lab(0, 1, 2, -1), threshold=2)
    assert out.tolist() == [2, 2, 2, 2]


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "chebyshev"])
def test_equal_distances_keep_the_smaller_label(metric):
    points = np.array([[-1.0, 0.0], [1.0, 0.0], [0.0, 0.0], [0.0, 5.0]])
    assert cluster_refine(points, lab(7, 3, -1, -1), metric).tolist() == [7, 3, 3, 3]


# From the origin, (3, 3) is 4.24 by Euclid and 6 by Manhattan; (4.5, 0) is 4.5 by both.
NEAR_BY_P = np.array([[3.0, 3.0], [4.5, 0.0], [0.0, 0.0]])


@pytest.mark.parametrize(
    "kwargs, nearest",
    [
        (dict(), 0),
        (dict(p=1), 1),
        (dict(metric="manhattan"), 1),
        (dict(metric="euclidean", p=1), 0),  # only minkowski takes p
        (dict(metric="chebyshev", p=1), 0),
    ],
)
def test_p_reaches_minkowski_only(kwargs, nearest):
    assert cluster_refine(NEAR_BY_P, lab(0, 1, -1), **kwargs).tolist() == [0, 1, nearest]


def test_no_distance_below_infinity_leaves_noise():
    # the squares overflow: every distance is inf, nothing is strictly below it
    points = np.array([[1e200, 0.0], [-1e200, 0.0], [0.0, 1e200]])
    assert cluster_refine(points, lab(0, 1, -1)).tolist() == [0, 1, -1]


@pytest.mark.parametrize("nan_label, other_label", [(0, 1), (1, 0)])
def test_nan_distance_never_wins(nan_label, other_label):
    # canberra from -1e308 to 1e308 is inf / inf = NaN; to 0 it is 1
    points = np.array([[1e308, 1.0], [0.0, 1.0], [-1e308, 1.0]])
    labels = lab(nan_label, other_label, -1)
    out = cluster_refine(points, labels, "canberra")
    assert out.tolist() == [nan_label, other_label, other_label]


@pytest.mark.parametrize(
    "points, labels, expected",
    [
        (np.zeros((0, 3)), lab(), []),
        (None, lab(-1, -1), [-1, -1]),
        # longer than the rows and no cluster: only the rows are looked at
        (np.zeros((2, 2)), lab(-1, -1, -1), [-1, -1, -1]),
    ],
)
def test_no_cluster_gives_a_copy(points, labels, expected):
    assert cluster_refine(points, labels).tolist() == expected


@pytest.mark.parametrize(
    "points, labels, exc, message",
    [
        (None, lab(0, -1), IndexError, "0-dimensional"),
        (np.zeros((3, 2)), lab(0, -1), IndexError, "boolean index did not match"),
        (np.zeros((2, 2)), lab(0, -1, -1), IndexError, "boolean index did not match"),
        (np.zeros((3, 2)), lab(-1, -1), ValueError,
         "labels_in has 2 entries but points has 3 rows"),
        (np.zeros((3, 2)), lab(), ValueError, "labels_in has 0 entries but points has 3 rows"),
        (np.array([[0.0, 1.0], [NAN, 0.0], [1.0, 1.0]]), lab(0, -1, 0), ValueError,
         "Input contains NaN"),
        (np.zeros((3, 0)), lab(0, -1, 0), ValueError, "0 feature(s)"),
    ],
)
def test_inconsistent_inputs_raise(points, labels, exc, message):
    before = labels.copy()
    with pytest.raises(exc) as info:
        cluster_refine(points, labels)
    assert message in str(info.value)
    np.testing.assert_array_equal(labels, before)


class Tagged(np.ndarray):
    pass


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda a: a, id="plain"),
        pytest.param(readonly, id="read-only"),
        pytest.param(lambda a: np.repeat(a, 2)[::2], id="strided"),
        pytest.param(lambda a: a[::-1].copy()[::-1], id="reversed"),
        pytest.param(lambda a: a.view(Tagged), id="subclass"),
    ],
)
def test_labels_in_layouts(make):
    labels = make(lab(0, 0, 1, 1, 2, 2, -1, -1, -1))
    before = labels.copy()
    out = cluster_refine(LINE, labels)
    assert out.tolist() == [0, 0, 1, 1, 2, 2, 0, 1, 2]
    assert type(out) is type(labels)
    np.testing.assert_array_equal(labels, before)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda a: a, id="array"),
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda a: a.view(Tagged), id="subclass"),
    ],
)
def test_points_exporters(make):
    points = LINE.copy()
    out = cluster_refine(make(points), lab(0, 0, 1, 1, 2, 2, -1, -1, -1))
    assert out.tolist() == [0, 0, 1, 1, 2, 2, 0, 1, 2]
    np.testing.assert_array_equal(points, LINE)


# ------------------------------------------- the calls on the metric object


def test_single_calls_come_in_order(monkeypatch):
    log = []
    monkeypatch.setattr(mod, "DistanceMetric", SingleCallsOnly(log))
    points = np.array([[0.0], [2.0], [10.0], [20.0], [3.0], [12.0]])
    out = cluster_refine(points, lab(0, 0, 1, 2, -1, -1), threshold=1)
    assert out.tolist() == [1, 1, 1, 2, 1, 1]
    a0, a1, a2 = [1.0], [10.0], [20.0]
    b1 = [(0 + 2 + 10) / 3]
    expected = [
        # merge step: other centroid first, in table order
        ([a1], [a0]),
        ([a2], [a0]),
        # noise step: row by row, centroid first
        ([b1], [[3.0]]),
        ([a2], [[3.0]]),
        ([b1], [[12.0]]),
        ([a2], [[12.0]]),
    ]
    assert len(log) == len(expected)
    for (X, Y), (ex, ey) in zip(log, expected):
        np.testing.assert_allclose(X, ex)
        np.testing.assert_allclose(Y, ey)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda a: a, id="array"),
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda a: memoryview(bytearray(a.tobytes())).cast("d", a.shape), id="bytearray"),
    ],
)
def test_a_noise_row_is_handed_over_as_writable_memory_of_points(monkeypatch, make):
    points = make(np.array([[0.0, 1.0], [4.0, 5.0], [1.0, 1.0]]))
    row_2 = np.asarray(points)[2].ctypes.data
    seen = []

    class Probe:
        def get_metric(self, *args, **kwargs):
            return self

        def pairwise(self, X, Y):
            row = memoryview(Y[0])
            seen.append((row.readonly, row.format, row.shape, np.asarray(Y[0]).ctypes.data))
            return [[0.0]]

    monkeypatch.setattr(mod, "DistanceMetric", Probe())
    cluster_refine(points, lab(0, 1, -1))
    assert seen == [(False, "d", (2,), row_2)] * 2


def check_array_calls(call):
    """How often scikit-learn validated an operand during `call`."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code.co_name == "check_array":
            count += 1

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return count


def test_scikit_learn_metric_gets_blocks(monkeypatch):
    points, labels = clustered(3, n=200, clusters=6, noise=0.3, first_label=0)
    labels[labels == 0] = -3  # one cluster to merge
    blocks = check_array_calls(lambda: cluster_refine(points, labels, threshold=0))
    monkeypatch.setattr(mod, "DistanceMetric", SingleCallsOnly())
    singles = check_array_calls(lambda: cluster_refine(points, labels, threshold=0))
    # one block for the merge and one for the noise, two operands each;
    # singly, -3 against 5 others, then every noise row against 5 centroids
    assert blocks == 4
    assert singles == 2 * (5 + 5 * int(np.sum(labels == -1)))


def test_python_exporter_sees_the_same_requests(monkeypatch):
    class Exporter:
        def __init__(self, array):
            self.array = array
            self.requests = 0

        def __buffer__(self, flags):
            self.requests += 1
            return memoryview(self.array)

    points, labels = clustered(4, n=40)
    counts = []
    for factory in (DistanceMetric, SingleCallsOnly()):
        monkeypatch.setattr(mod, "DistanceMetric", factory)
        exporter = Exporter(points)
        out = cluster_refine(exporter, labels)
        counts.append((exporter.requests, out.tolist()))
    assert counts[0] == counts[1]
    # the parameter's own export, shared by everything handed to Python code
    assert counts[0][0] == 1


class Watched(np.ndarray):
    """Labels whose comparisons and assignments are seen from Python."""

    log = []

    def __eq__(self, other):
        Watched.log.append(("eq", int(other)))
        return np.asarray(self) == other

    def __setitem__(self, key, value):
        Watched.log.append(("set", int(value)))
        np.asarray(self)[key] = value


def test_python_labels_see_the_same_calls(monkeypatch):
    points, labels = clustered(5, n=50, clusters=6)
    logs = []
    for factory in (DistanceMetric, SingleCallsOnly()):
        monkeypatch.setattr(mod, "DistanceMetric", factory)
        Watched.log = []
        out = cluster_refine(points, labels.view(Watched), threshold=2)
        logs.append((Watched.log, out.tolist()))
    assert logs[0] == logs[1]
    assert ("set", -1) not in logs[0][0]


# ----------------------------------------------------- blocks == singles

METRICS = [
    ("euclidean", 2),
    ("manhattan", 2),
    ("chebyshev", 2),
    ("minkowski", 1),
    ("minkowski", 2),
    ("minkowski", 3),
    ("canberra", 2),  # takes no p; NaN distances from +-1e308
]


def scramble(points, labels, seed, kind):
    """Extreme coordinates anywhere, or NaN and infinities in noise rows only
    (centroids stay finite) or anywhere."""
    rng = np.random.default_rng(seed)
    points = points.copy()
    rows = np.flatnonzero(labels == -1) if kind == "noise-nan" else np.arange(len(points))
    values = [1e308, -1e308, 1e200, -1e200] if kind == "huge" else [NAN, INF, -INF, NAN]
    for at, v in zip(rng.choice(rows, size=min(4, len(rows)), replace=False), values):
        points[at, rng.integers(points.shape[1])] = v
    return points


@pytest.mark.parametrize("metric, p", METRICS)
@pytest.mark.parametrize("kind", ["finite", "huge", "noise-nan", "any-nan"])
@pytest.mark.parametrize("assume_finite", [False, True])
@pytest.mark.parametrize("threshold", [-1, 2])
def test_blocks_match_single_calls(monkeypatch, metric, p, kind, assume_finite, threshold):
    for seed in range(3):
        points, labels = clustered(seed, n=48, clusters=5, noise=0.3)
        if kind != "finite":
            points = scramble(points, labels, seed, kind)
        with sklearn.config_context(assume_finite=assume_finite):
            blocks, singles = both_paths(
                monkeypatch, points, labels, metric, p=p, threshold=threshold
            )
        assert blocks == singles


def test_blocks_match_single_calls_on_subclassed_labels(monkeypatch):
    points, labels = clustered(11, n=60, clusters=6)
    blocks, singles = both_paths(monkeypatch, points, labels.view(Tagged), threshold=3)
    assert blocks == singles


@pytest.mark.parametrize("metric, p", METRICS)
def test_scikit_learn_block_equals_single_calls(metric, p):
    # What the block path stands on: each entry of pairwise(X, Y) is bit for
    # bit the single call on its two vectors, ties, overflow and NaN included.
    rng = np.random.default_rng(7)
    X = rng.integers(-3, 4, size=(9, 4)).astype(float)
    Y = np.vstack([X[:3], rng.integers(-3, 4, size=(8, 4)).astype(float)])
    X[1, 0], X[2, 1], Y[4, 2], Y[5, 3] = 1e308, -1e308, 1e200, -1e308
    X[3, 0], Y[6, 1], Y[7, 2] = NAN, INF, -INF
    dist = (
        DistanceMetric.get_metric(metric, p=p)
        if metric == "minkowski"
        else DistanceMetric.get_metric(metric)
    )
    with sklearn.config_context(assume_finite=True):
        block = dist.pairwise(X, Y)
        singles = np.array([[dist.pairwise([x], [y])[0][0] for y in Y] for x in X])
    assert block.tobytes() == singles.tobytes()


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("metric, p", [("minkowski", 2), ("manhattan", 2), ("minkowski", 3)])
def test_matches_model(seed, metric, p):
    points, labels = clustered(seed, n=80, clusters=7, first_label=-3)
    threshold = [-1, 0, 2][seed % 3]
    expected = model(points, labels, metric, p, threshold)
    assert cluster_refine(points, labels, metric, p, threshold).tolist() == expected.tolist()


def test_many_noise_blocks():
    # 1100 centroids leave room for ~3800 rows per block: three blocks
    rng = np.random.default_rng(1)
    points = rng.integers(0, 3000, size=(9100, 1)).astype(float)
    labels = np.full(9100, -1, dtype=I32)
    labels[:1100] = np.arange(1100)
    points[5000, 0] = NAN
    with sklearn.config_context(assume_finite=True):
        out = cluster_refine(points, labels)
        expected = model(points, labels, blocks=True)
    assert out.tolist() == expected.tolist()
    assert out[5000] == -1


def test_many_merge_blocks():
    # 2100 targets against 2099 merged clusters (-1 is noise): two blocks
    rng = np.random.default_rng(2)
    points = rng.integers(0, 50000, size=(4300, 1)).astype(float)
    labels = np.full(4300, -1, dtype=I32)
    labels[:4200] = np.arange(-2100, 2100)
    out = cluster_refine(points, labels, threshold=0)
    assert out.tolist() == model(points, labels, threshold=0, blocks=True).tolist()


def test_wide_rows_split_into_blocks(monkeypatch):
    # 2048 columns: 2048 rows per block, 5000 noise rows, a NaN in the middle
    rng = np.random.default_rng(3)
    points = rng.integers(0, 4, size=(5003, 2048)).astype(float)
    labels = np.full(5003, -1, dtype=I32)
    labels[:3] = [0, 1, 2]
    points[2500, 7] = NAN
    with sklearn.config_context(assume_finite=True):
        out = cluster_refine(points, labels)
        expected = model(points, labels, blocks=True)
    assert out.tolist() == expected.tolist()
    with pytest.raises(ValueError, match="Input contains NaN"):
        cluster_refine(points, labels)


# ------------------------------------------------------------ references


def test_references_come_back():
    points, labels = clustered(9, n=30)
    labels[labels == 1] = -4
    metric = "".join(["euc", "lidean"])  # not interned: its count is ours to see
    p = 3.0  # floats are not cached
    threshold = 0.5
    bad_points = np.array([[NAN, 0.0, 0.0]] * 30)
    short = lab(-1, -1)
    cases = [
        lambda: cluster_refine(points, labels, metric, p, threshold),
        lambda: cluster_refine(points, labels, "minkowski", p, threshold),
        lambda: cluster_refine(points, labels, metric, p, "x"),
        lambda: cluster_refine(points, [0], metric, p, threshold),
        lambda: cluster_refine(points, labels, MyStr(metric), p, threshold),
        lambda: cluster_refine(points, labels, "nope", p, threshold),
        lambda: cluster_refine(bad_points, labels, metric, p, threshold),
        lambda: cluster_refine(points, short, metric, p, threshold),
        lambda: cluster_refine(points, labels[:5], metric, p, threshold),
    ]
    watched = [points, labels, metric, p, threshold, bad_points, short,
               type(DistanceMetric.get_metric("euclidean"))]
    for case in cases:
        for _ in range(3):
            outcome(case)
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(1000):
            outcome(case)
        assert [sys.getrefcount(o) for o in watched] == before
    result = cluster_refine(points, labels, metric, p, threshold)
    assert sys.getrefcount(result) == 2


def test_nothing_made_during_a_call_stays():
    import tracemalloc

    points, labels = clustered(10, n=200, clusters=6, first_label=-2)
    calls = [
        lambda: cluster_refine(points, labels, threshold=1),
        lambda: cluster_refine(points, labels[:7]),
        lambda: cluster_refine(points.astype(np.float32), labels),
    ]
    for call in calls:
        for _ in range(5):
            outcome(call)
        tracemalloc.start()
        try:
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(500):
                outcome(call)
            grown = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        # one leaked label copy per call would be 400 kB
        assert grown < 50_000

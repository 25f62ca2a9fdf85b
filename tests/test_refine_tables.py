"""cluster_refine's centroid tables: the one-pass tables against the NumPy
calls they stand in for, bit for bit, and where the calls are kept."""

import tracemalloc
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korlith.algorithms.src.densegrp.binaries import cluster_refine as mod

cluster_refine = mod.cluster_refine

I32 = np.int32
BIG = 2**31 - 1


def forwarding_numpy():
    """A module object that is not NumPy but forwards every name to it, so
    the module has to make the calls."""
    standin = types.ModuleType("numpy_standin")
    standin.__getattr__ = lambda name: getattr(np, name)
    return standin


class Recording:
    """A metric that records the bytes of every vector it is handed and
    calls every pair equally far: the centroids become visible, in order."""

    def __init__(self):
        self.seen = []

    def get_metric(self, *args, **kwargs):
        return self

    def pairwise(self, X, Y):
        self.seen.append((np.asarray(X[0]).tobytes(), np.asarray(Y[0]).tobytes()))
        return [[0.0]]


def observed(monkeypatch, points, labels, threshold, listed):
    """Everything one call shows: the result or exception, the warnings, and
    each centroid the metric was handed."""
    metric = Recording()
    with monkeypatch.context() as m:
        m.setattr(mod, "DistanceMetric", metric)
        if listed:
            m.setattr(mod, "np", forwarding_numpy())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                out = ("returned", cluster_refine(points, labels, threshold=threshold).tolist())
            except Exception as exc:  # noqa: BLE001 - compared, not swallowed
                out = ("raised", type(exc), str(exc))
    return out, [(w.category, str(w.message)) for w in caught], metric.seen


def assert_same_tables(monkeypatch, points, labels, threshold=-1, export=np.asarray):
    # One noise row at the end hands every centroid of the second table to
    # the metric; the merge step hands it the first table's.
    points = export(np.ascontiguousarray(np.vstack([points, np.zeros((1, points.shape[1]))])))
    labels = np.append(labels, I32(-1)).astype(I32)
    fast = observed(monkeypatch, points, labels, threshold, listed=False)
    listed = observed(monkeypatch, points, labels, threshold, listed=True)
    assert fast == listed


def values(rng, shape, kind):
    """Coordinates: ordinary, all -0.0 (NumPy's sums start from +0.0),
    spanning the whole float64 range, or with NaN, infinities, signed zeros
    and subnormals among them."""
    if kind == "normal":
        return rng.standard_normal(shape)
    if kind == "-0.0":
        return np.full(shape, -0.0)
    spread = rng.standard_normal(shape) * 10.0 ** rng.integers(-300, 300, size=shape)
    if kind == "wide":
        return spread
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, -2.5e-310, 1e308])
    pick = rng.random(shape) < 0.02
    spread[pick] = rng.choice(specials, size=int(pick.sum()))
    return spread


LABEL_SETS = {
    "dense": lambda k: np.arange(k),
    "negative": lambda k: -np.arange(2, k + 2),
    "sparse": lambda k: np.sort(np.random.default_rng(k).choice(2**20, k, replace=False)) * 997,
    "extremes": lambda k: np.array([-BIG - 1, -BIG, BIG - 1, BIG, 0, -2][:k] + list(range(3, k - 3))),
}


def clusters(sizes, d, kind, label_set, seed):
    rng = np.random.default_rng(seed)
    names = LABEL_SETS[label_set](len(sizes))
    labels = np.repeat(names, sizes).astype(I32)
    rng.shuffle(labels)
    labels[rng.random(labels.size) < 0.05] = -1
    return values(rng, (labels.size, d), kind), labels


DIMS = [1, 2, 3, 8, 16, 17, 64]
SIZES = {
    "one row each": [1] * 6,
    "runs around 8 and 128": [7, 8, 9, 127, 128, 129, 136, 257],
    "uneven": [1, 2, 1000, 3, 8193],
}


@pytest.mark.parametrize("d", DIMS)
@pytest.mark.parametrize("sizes", list(SIZES), ids=list(SIZES))
@pytest.mark.parametrize("kind", ["normal", "-0.0", "wide", "special"])
@pytest.mark.parametrize("label_set", list(LABEL_SETS))
def test_one_pass_tables_match_the_calls(monkeypatch, d, sizes, kind, label_set):
    points, labels = clusters(SIZES[sizes], d, kind, label_set, seed=d)
    threshold = int(np.median(labels[labels != -1]))  # about half the clusters merge
    assert_same_tables(monkeypatch, points, labels, threshold)


@pytest.mark.parametrize(
    "export",
    [
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda a: a.view(Tagged), id="ndarray subclass"),
        pytest.param(lambda a: a[:, :], id="ndarray view"),
    ],
)
@pytest.mark.parametrize("d", [0, 1, 3])
def test_one_pass_tables_read_what_the_exporter_gives(monkeypatch, export, d):
    points, labels = clusters(SIZES["uneven"], d, "wide", "sparse", seed=3)
    assert_same_tables(monkeypatch, points, labels, threshold=10**6, export=export)


class Tagged(np.ndarray):
    pass


@pytest.mark.parametrize("d", [1, 2, 17])
@pytest.mark.parametrize("kind", ["normal", "wide"])
def test_one_pass_tables_match_the_calls_on_large_clusters(monkeypatch, d, kind):
    points, labels = clusters([100_000, 30_001, 5], d, kind, "negative", seed=5)
    assert_same_tables(monkeypatch, points, labels)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    d=st.sampled_from(DIMS),
    sizes=st.lists(st.integers(1, 300), min_size=1, max_size=6),
    labels=st.lists(st.integers(-(2**31), BIG), min_size=6, max_size=6, unique=True),
    values=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), min_size=1),
    threshold=st.integers(-(2**31), BIG),
)
def test_one_pass_tables_match_the_calls_on_any_floats(
    monkeypatch, d, sizes, labels, values, threshold
):
    names = np.array(labels[: len(sizes)], dtype=I32)
    names[names == -1] = -2  # a cluster, not noise; it may join another
    which = np.repeat(names, sizes)
    coords = np.resize(np.array(values), (which.size, d))
    assert_same_tables(monkeypatch, coords, which, threshold)


NAN, NEG_NAN = np.float64(np.nan), -np.float64(np.nan)


@pytest.mark.parametrize("d", [1, 2])
@pytest.mark.parametrize(
    "column",
    [[NAN, NEG_NAN], [NEG_NAN, NAN], [NEG_NAN, 1.0, NAN], [np.inf, NEG_NAN], [NEG_NAN] * 9],
)
def test_nan_signs_are_numpy_s(monkeypatch, d, column):
    # Which NaN a sum keeps depends on the order of each addition's operands.
    points = np.repeat(np.array(column)[:, None], d, axis=1)
    assert_same_tables(monkeypatch, points, np.zeros(len(column), dtype=I32))


@pytest.mark.parametrize(
    "setting, rows, expect",
    [
        ({"over": "warn"}, [[1e308, 1.0], [1e308, 2.0]], "overflow encountered in reduce"),
        ({"invalid": "warn"}, [[np.inf], [-np.inf]], "invalid value encountered in reduce"),
        ({"over": "raise"}, [[1e308], [1e308]], "overflow encountered in reduce"),
        ({"under": "raise"}, [[5e-324, 1.0], [0.0, 2.0]], "underflow encountered in divide"),
    ],
)
def test_what_numpy_reports_is_reported(monkeypatch, setting, rows, expect):
    points = np.array(rows + [[0.0] * len(rows[0])])
    labels = np.array([3] * len(rows) + [-1], dtype=I32)
    outcomes = []
    for listed in (False, True):
        with np.errstate(**setting):
            outcomes.append(observed(monkeypatch, points, labels, -1, listed))
    assert outcomes[0] == outcomes[1]
    out, caught, _ = outcomes[0]
    assert expect in str(out) + str(caught)


# ------------------------------------------------- where the calls stay


def spy_on(monkeypatch, name):
    calls = []
    real = getattr(np, name)

    def spy(*args, **kwargs):
        calls.append(name)
        return real(*args, **kwargs)

    monkeypatch.setattr(np, name, spy)
    return calls


class OwnEq(np.ndarray):
    seen = 0

    def __eq__(self, other):
        OwnEq.seen += 1
        return np.asarray(self) == other


class OwnCopy(np.ndarray):
    def copy(self):
        return np.asarray(self).copy().view(OwnEq)


POINTS = np.array([[0.0, 0.0], [1.0, 1.0], [9.0, 9.0], [10.0, 10.0], [2.0, 2.0], [5.0, 5.0]])
LABELS = np.array([0, 0, 1, 1, 2, -1], dtype=I32)


# one table of three clusters, then one of two after cluster 0 merged away
@pytest.mark.parametrize("name, count", [("unique", 2), ("array", 5), ("mean", 5)])
def test_a_patched_function_is_called(monkeypatch, name, count):
    monkeypatch.setattr(mod, "DistanceMetric", Recording())  # scikit-learn calls np.array too
    calls = spy_on(monkeypatch, name)
    cluster_refine(POINTS, LABELS, threshold=1)
    assert len(calls) == count


@pytest.mark.parametrize("name, count", [("unique", 2), ("array", 5), ("mean", 5)])
def test_a_function_patched_before_import_is_called(run_python, name, count):
    # What numpy's namespace holds when korlith is imported is not yet NumPy's own.
    proc = run_python(f"""
        import numpy as np
        calls = []
        real = np.{name}

        def spy(*args, **kwargs):
            calls.append(1)
            return real(*args, **kwargs)

        np.{name} = spy
        from korlith.algorithms.src.densegrp.binaries import cluster_refine as mod

        class Recording:
            def get_metric(self, *args, **kwargs):
                return self

            def pairwise(self, X, Y):
                return [[0.0]]

        mod.DistanceMetric = Recording()
        points = np.array({POINTS.tolist()})
        labels = np.array({LABELS.tolist()}, dtype=np.int32)
        calls.clear()  # importing and the inputs call np.array too
        mod.cluster_refine(points, labels, threshold=1)
        print(len(calls))
    """)
    assert int(proc.stdout) == count


@pytest.mark.parametrize("make", [lambda a: a.view(OwnEq), lambda a: a.view(OwnCopy)])
def test_labels_with_their_own_comparison_are_compared(make):
    OwnEq.seen = 0
    cluster_refine(POINTS, make(LABELS), threshold=1)
    # three clusters, one merged away (one assignment mask), then two
    assert OwnEq.seen == 3 + 1 + 2


def test_a_rebound_np_is_asked(monkeypatch):
    asked = []
    standin = types.ModuleType("numpy_standin")

    def lookup(name):
        asked.append(name)
        return getattr(np, name)

    standin.__getattr__ = lookup
    monkeypatch.setattr(mod, "np", standin)
    cluster_refine(POINTS, LABELS)
    assert asked.count("unique") == 2 and asked.count("mean") == 6


# -------------------------------------------------------------- memory


def peak_during(call):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("threshold", [-1, 10])
def test_no_copy_of_points(monkeypatch, threshold):
    rng = np.random.default_rng(0)
    n, d, k = 50_000, 8, 20
    points = rng.standard_normal((n, d))
    labels = rng.integers(0, k, size=n).astype(I32)
    labels[:50] = -1
    fast = peak_during(lambda: cluster_refine(points, labels, threshold=threshold))
    monkeypatch.setattr(mod, "np", forwarding_numpy())
    listed = peak_during(lambda: cluster_refine(points, labels, threshold=threshold))
    # the working labels are 200 kB; the points, which each listed centroid copies, 3.2 MB
    assert fast < n * 4 + 100_000
    assert listed > points.nbytes


def test_merge_relabels_like_the_assignments(monkeypatch):
    rng = np.random.default_rng(4)
    n = 30_000
    points = rng.standard_normal((n, 3)) * 50
    labels = rng.integers(-300, 300, size=n).astype(I32)
    labels[labels == -1] = 7
    labels[rng.random(n) < 0.05] = -1
    for threshold in (-1, 0, 150, BIG):
        fast = cluster_refine(points, labels, threshold=threshold)
        with monkeypatch.context() as m:
            m.setattr(mod, "np", forwarding_numpy())
            listed = cluster_refine(points, labels, threshold=threshold)
        assert fast.tolist() == listed.tolist()


# ------------------------------------------ the same tables as a kernel


def numpy_tables(points, labels):
    keys = np.unique(labels[labels != -1])
    means = np.array([points[labels == k].mean(axis=0) for k in keys])
    means = means.reshape(keys.size, points.shape[1])
    return keys, np.array([(labels == k).sum() for k in keys]), means


@pytest.mark.parametrize("d", DIMS)
@pytest.mark.parametrize("sizes", list(SIZES), ids=list(SIZES))
@pytest.mark.parametrize("kind", ["normal", "-0.0", "wide"])
@pytest.mark.parametrize("label_set", ["dense", "sparse", "extremes"])
def test_label_means_are_numpy_s_means(d, sizes, kind, label_set):
    from korlith._kernels import label_means

    points, labels = clusters(SIZES[sizes], d, kind, label_set, seed=d)
    keys, counts, sums, means = label_means(points, labels)
    want_keys, want_counts, want_means = numpy_tables(points, labels)
    assert keys.dtype == I32 and counts.dtype == np.int64
    assert keys.tolist() == want_keys.tolist() and counts.tolist() == want_counts.tolist()
    with np.errstate(all="ignore"):
        assert means.tobytes() == want_means.tobytes()
        assert (sums / counts[:, None]).tobytes() == means.tobytes()


def test_label_means_give_cluster_refine_s_centroids(monkeypatch):
    from korlith._kernels import label_means

    points, labels = clusters(SIZES["runs around 8 and 128"], 3, "wide", "sparse", seed=9)
    points = np.vstack([points, np.zeros((1, 3))])
    labels = np.append(labels, I32(-1))
    _, _, seen = observed(monkeypatch, points, labels, -1, listed=False)
    # the first noise row meets every centroid of the second table, in label order
    means = label_means(points, labels)[3]
    assert [centroid for centroid, _ in seen[: len(means)]] == [row.tobytes() for row in means]


@pytest.mark.parametrize(
    "points, labels",
    [
        (np.zeros((0, 3)), np.zeros(0, I32)),
        (np.zeros((4, 0)), np.array([0, 1, 1, -1], I32)),
        (np.ones((3, 2)), np.full(3, -1, I32)),
    ],
    ids=["no rows", "no columns", "all noise"],
)
def test_label_means_of_empty_tables(points, labels):
    from korlith._kernels import label_means

    keys, counts, sums, means = label_means(points, labels)
    want_keys, want_counts, _ = numpy_tables(points, labels)
    assert keys.tolist() == want_keys.tolist() and counts.tolist() == want_counts.tolist()
    assert sums.shape == means.shape == (keys.size, points.shape[1])


@pytest.mark.parametrize(
    "args, error, words",
    [
        ((np.zeros((3, 2)), np.zeros(2, I32)), ValueError, ["labels", "2", "3"]),
        ((np.zeros((2, 2), np.float32), np.zeros(2, I32)), TypeError, ["points", "float32"]),
        ((np.zeros((2, 2)), np.zeros(2, np.int64)), TypeError, ["labels", "int64"]),
    ],
)
def test_label_means_refuse_by_name(args, error, words):
    from korlith._kernels import label_means

    with pytest.raises(error) as caught:
        label_means(*args)
    assert all(word in str(caught.value) for word in words)


def test_label_means_survive_labels_changed_by_another_thread():
    # Any tables or a clear error while the labels change under the call; no
    # read past a table.
    import threading

    from korlith._kernels import label_means

    rng = np.random.default_rng(8)
    points = rng.standard_normal((400_000, 2))
    labels = rng.integers(0, 50, size=points.shape[0]).astype(I32)
    stop = threading.Event()

    def scribble():
        wild = np.array([2**31 - 1, -(2**31), 7, -1, 10**9], dtype=I32)
        while not stop.is_set():
            labels[rng.integers(0, labels.size, 1000)] = rng.choice(wild, 1000)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(20):
            try:
                keys, counts, sums, means = label_means(points, labels)
            except RuntimeError as error:
                assert "labels changed during the call" in str(error)
            else:
                assert counts.sum() <= labels.size and keys.size == counts.size
    finally:
        stop.set()
        writer.join()

"""korlith._kernels against the callback path of the graph modules.

Each kernel must give what find_connected_components and
weighted_label_propagation give on the same rows, whatever the thread
count, and refuse bad arrays by name before it reads them.
"""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korlith import _kernels as kernels
from korlith._validation import thread_count
from korlith.algorithms.src.linkgraph.binaries.graph_components import find_connected_components
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import weighted_label_propagation
from korlith.graphs import AlgorithmInput, GraphWrapper

BIG = 2**31 - 8  # ids near the top of the int32 range


# ------------------------------------------------------------ helpers


def csr_of(rows):
    indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    indices = np.array([v for r in rows for v in r], np.int64)
    return indptr, indices


def rows_of_edges(edges, n):
    rows = [[] for _ in range(n)]
    for u, v in edges:
        rows[u].append(v)
        rows[v].append(u)
    return rows


def callback_components(rows, labelled=()):
    graph = GraphWrapper.from_rows(rows, np.int64)
    found, flags = find_connected_components(AlgorithmInput(len(rows), list(labelled)), graph)
    return found, flags


def smallest_ids(rows):
    found, _ = callback_components(rows)
    root = np.empty(len(rows), np.int64)
    for members, _ in found:
        root[members] = min(members)
    return root


def check_components(rows, labelled=()):
    indptr, indices = csr_of(rows)
    mask = np.zeros(len(rows), bool)
    mask[list(labelled)] = True
    component_of, order, starts, has_label = kernels.csr_components(indptr, indices, mask)
    found, flags = callback_components(rows, labelled)
    assert [order[a:b].tolist() for a, b in zip(starts[:-1], starts[1:])] == [
        m for m, _ in found
    ]
    assert has_label.tolist() == [bool(f) for _, f in found]
    expected = np.empty(len(rows), np.int32)
    for c, (members, _) in enumerate(found):
        expected[members] = c
    assert component_of.tolist() == expected.tolist()
    assert (component_of.dtype, order.dtype, starts.dtype, has_label.dtype) == (
        np.int32, np.int64, np.int64, np.bool_,
    )


def check_propagation(rows, weight_rows, labels, *, converged=None, **options):
    indptr, indices = csr_of(rows)
    weights = np.array([w for r in weight_rows for w in r], np.float32)
    ours = np.array(labels, np.int32)
    theirs = ours.copy()
    sweeps, settled = kernels.csr_propagate(indptr, indices, weights, ours, **options)
    # Sweeps that stop short of the limit stopped by themselves.
    assert settled or sweeps == options.get("max_iterations", 50000)
    if converged is not None:
        assert settled == converged
    weighted_label_propagation(
        GraphWrapper.from_rows(rows, np.int64),
        GraphWrapper.from_rows(weight_rows, np.float32),
        theirs,
        **options,
    )
    assert ours.tolist() == theirs.tolist()
    return sweeps


# ----------------------------------------------------------- small graphs

EDGE_GRAPHS = {
    "empty": ([], 0),
    "isolated": ([], 4),
    "self-loops": ([(1, 1), (2, 2), (2, 3)], 4),
    "duplicates": ([(0, 3), (3, 0), (0, 3), (1, 2), (2, 1)], 5),
    "long path": ([(i, i + 1) for i in range(0, 199)][::-1], 200),
    "star": ([(7, v) for v in range(30) if v != 7], 30),
    "two stars": ([(0, v) for v in range(1, 10)] + [(15, v) for v in range(10, 15)], 16),
    "descending links": ([(9 - i, 8 - i) for i in range(9)], 12),
}


@pytest.mark.parametrize("name", list(EDGE_GRAPHS))
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_edge_components_equal_the_callback_path(name, dtype):
    edges, n = EDGE_GRAPHS[name]
    array = np.array(edges, dtype).reshape(-1, 2)
    expected = smallest_ids(rows_of_edges(edges, n))
    for n_jobs in (1, 2, 8):
        got = kernels.edge_components(array, n, n_jobs=n_jobs)
        assert got.dtype == np.int64 and got.tolist() == expected.tolist()


@pytest.mark.parametrize("base", [0, BIG, 2**40, 2**62, 2**63 - 8])
def test_contract_edges_near_any_id(base):
    # int32 ids stop at 2**31 - 1, so only the small bases are tried in both widths.
    edges = np.array([[3, 0], [7, 3], [1, 5], [6, 6], [2, 2], [5, 1]]) + base
    expected = [[base + 3, base], [base + 5, base + 1], [base + 7, base]]
    dtypes = (np.int32, np.int64) if base + 7 < 2**31 else (np.int64,)
    for dtype in dtypes:
        for n_jobs in (1, 2, 8):
            got = kernels.contract_edges(edges.astype(dtype), n_jobs=n_jobs)
            assert got.dtype == np.int64 and got.tolist() == expected


CSR_GRAPHS = {
    "empty": ([], ()),
    "isolated": ([[], [], []], (1,)),
    "four nodes": ([[1], [0, 2], [1], []], (2,)),
    "breadth first": ([[2, 1], [0, 3], [0], [1]], ()),
    "self-loops and repeats": ([[0, 1, 1], [0, 1], [2, 2]], (2,)),
    "one-directional": ([[], [0]], ()),
    "one-directional forward": ([[1], []], ()),
    "labelled last": ([[1], [2], [3], []], (3,)),
    "long path": ([[i + 1] for i in range(299)] + [[]], (150,)),
    "star": ([list(range(1, 40))] + [[0]] * 39, (39,)),
    "edge into an earlier component": ([[], [0, 2], [1]], (0,)),
}


@pytest.mark.parametrize("name", list(CSR_GRAPHS))
def test_csr_components_equal_the_callback_path(name):
    check_components(*CSR_GRAPHS[name])


def test_csr_components_index_widths_and_no_mask():
    rows = [[3], [2], [1], [0, 4], [3]]
    indptr, indices = csr_of(rows)
    expected = kernels.csr_components(indptr, indices)
    assert not expected[3].any()
    for ip in (np.int32, np.int64):
        for ix in (np.int32, np.int64):
            got = kernels.csr_components(indptr.astype(ip), indices.astype(ix),
                                         labelled=np.zeros(5, np.uint8))
            for a, b in zip(got, expected):
                assert a.tobytes() == b.tobytes()


def test_csr_components_ignore_indices_past_the_last_row():
    component_of, order, starts, _ = kernels.csr_components(
        np.array([0, 1, 2]), np.array([1, 0, 99, -5])
    )
    assert component_of.tolist() == [0, 0] and starts.tolist() == [0, 2]


PROPAGATIONS = {
    "ascending chain": ([[], [0], [1]], [[], [1.0], [1.0]], [5, -1, -1], {}),
    "descending chain": ([[1], [2], []], [[1.0], [1.0], []], [-1, -1, 5], {}),
    "tie, first met wins": ([[], [], [0, 1]], [[], [], [1.0, 1.0]], [7, 3, -1], {}),
    "tie reversed": ([[], [], [1, 0]], [[], [], [1.0, 1.0]], [7, 3, -1], {}),
    "weight beats count": (
        [[], [], [], [], [0, 1, 2, 3]], [[], [], [], [], [0.5, 1.0, 1.0, 1.0]],
        [1, 2, 2, 2, -1], {},
    ),
    "zero weight wins": ([[], [], [0, 1]], [[], [], [5.0, 0.0]], [1, 2, -1], {}),
    "nan never wins": ([[], [], [1, 0]], [[], [], [np.nan, 3.0]], [1, 2, -1], {}),
    "only nan": ([[], [0]], [[], [np.nan]], [1, -1], {}),
    "negative weight": ([[], [], [0, 1]], [[], [], [-0.5, 1.0]], [1, 2, -1], {}),
    "negative labels spread": ([[], [0]], [[], [1.0]], [-2, -1], {}),
    "isolated stays": ([[], [], [0]], [[], [], [2.0]], [4, -1, -1], {}),
    "max_iterations 0": ([[], [0]], [[], [1.0]], [1, -1], {"max_iterations": 0}),
    "one sweep": ([[1], [2], []], [[1.0], [1.0], []], [-1, -1, 5], {"max_iterations": 1}),
    "tolerance 0": ([[1], [2], [3], []], [[1.0]] * 3 + [[]], [-1, -1, -1, 3], {"tolerance": 0}),
    "below tolerance": ([[], [0], [0]], [[], [1000.0], [1000.0]], [1, -1, -1], {}),
    "ids near 2**31": ([[1], [0, 2], [1]], [[1.0], [2.0, 0.5], [3.0]], [BIG, -1, -2**31], {}),
    "star of many labels": (
        [list(range(1, 301))] + [[]] * 300,
        [[1.0 + (v % 7) / 8 for v in range(300)]] + [[]] * 300,
        [-1] + [v % 150 for v in range(300)], {},
    ),
}


@pytest.mark.parametrize("name", list(PROPAGATIONS))
def test_csr_propagate_equals_the_callback_path(name):
    check_propagation(*PROPAGATIONS[name][:3], **PROPAGATIONS[name][3])


def test_csr_propagate_counts_sweeps_and_stops_once_nothing_changes():
    rows, weights, labels, _ = PROPAGATIONS["descending chain"]
    # Two sweeps give a label each; the third gives none and ends the call.
    assert check_propagation(rows, weights, labels, tolerance=0, converged=True) == 3
    assert check_propagation(rows, weights, labels, max_iterations=0, converged=False) == 0
    # Cut short: the second sweep still gave a label.
    assert check_propagation(rows, weights, labels, tolerance=0, max_iterations=2,
                             converged=False) == 2
    # All labelled: one sweep, even with a sweep limit no run could reach.
    labels = np.array([1, 2], np.int32)
    assert kernels.csr_propagate(np.array([0, 1, 2]), np.array([1, 0]), np.ones(2), labels,
                                 max_iterations=2**64 - 1, tolerance=-1.0) == (1, True)


@pytest.mark.parametrize("classes", [3, 300, 70_000])
def test_csr_propagate_with_any_count_of_labels(classes):
    # The label numbers are kept in 1, 2 or 4 bytes, by how many there are.
    rng = np.random.default_rng(classes)
    n = classes + 3000
    rows = rng.integers(0, n, (n, 4)).tolist()
    weights = rng.choice([0.5, 1.0, 2.0], (n, 4)).tolist()
    labels = np.full(n, -1)
    labels[rng.permutation(n)[:classes]] = np.arange(classes) * 7919 - 2**30
    check_propagation(rows, weights, labels)


def test_csr_propagate_keeps_float64_weights_apart():
    # As float32 both round to 0 and tie, so the first met wins; as float64
    # the smaller weight pulls harder.
    indptr, indices = np.array([0, 0, 0, 2]), np.array([0, 1])
    for dtype, expected in ((np.float32, 1), (np.float64, 2)):
        labels = np.array([1, 2, -1], np.int32)
        kernels.csr_propagate(indptr, indices, np.array([1e-50, 1e-60], dtype), labels)
        assert labels[2] == expected


@pytest.mark.parametrize("choices", [
    [-1, -1, 4, 0, -7, 2**31 - 1],       # spread out: numbered through a hash
    [-1, -1, 4, 0, -7, 3, 2],            # close together: through a table
    [-1, -2**31] + list(range(-2**31 + 1, 2**31 - 1, 2**26)),  # a hash that must grow
    list(range(-2**31, 2**31 - 2**27, 2**28)),          # 16 labels: still a list, scanned
    list(range(-2**31, 2**31 - 2**27, 2**28)) + [77],   # 17: the list becomes a hash
    [-1, 2**31 - 1, 2**31 - 3, 2**31 - 2],   # a table at the top of the range
    [-2**31, -2**31 + 2, -1, -2**31 + 1],   # and at the bottom
])
def test_label_means_equal_numpy_on_every_label_layout(choices):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(500, 3)) * 10.0 ** rng.integers(-8, 8, size=(500, 1))
    labels = rng.choice(choices, size=500).astype(np.int32)
    keys, counts, sums, means = kernels.label_means(points, labels)
    assert keys.tolist() == sorted(set(labels.tolist()) - {-1})
    for key, count, total, mean in zip(keys, counts, sums, means):
        rows = points[labels == key]
        assert count == len(rows)
        assert total.tobytes() == rows.sum(axis=0).tobytes()
        assert mean.tobytes() == rows.mean(axis=0).tobytes()
    empty = kernels.label_means(np.zeros((2, 4)), np.array([-1, -1], np.int32))
    assert [a.shape for a in empty] == [(0,), (0,), (0, 4), (0, 4)]


# ----------------------------------------------------- random differential


@st.composite
def graphs(draw, max_nodes=40):
    n = draw(st.integers(0, max_nodes))
    if n == 0:
        return []
    node = st.integers(0, n - 1)
    return draw(st.lists(st.lists(node, max_size=6), min_size=n, max_size=n))


@settings(max_examples=150, deadline=None)
@given(graphs(), st.data())
def test_csr_components_random(rows, data):
    labelled = data.draw(st.sets(st.integers(0, max(len(rows) - 1, 0)), max_size=3)) if rows else ()
    check_components(rows, sorted(labelled))


@settings(max_examples=150, deadline=None)
@given(st.integers(1, 60).flatmap(lambda n: st.tuples(
    st.just(n), st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), max_size=80))))
def test_edge_components_random(case):
    n, edges = case
    array = np.array(edges, np.int64).reshape(-1, 2)
    expected = smallest_ids(rows_of_edges(edges, n)).tobytes()
    for n_jobs in (1, 2, 8):
        assert kernels.edge_components(array, n, n_jobs=n_jobs).tobytes() == expected


@settings(max_examples=150, deadline=None)
@given(graphs(), st.data())
def test_csr_propagate_random(rows, data):
    n = len(rows)
    weight = st.sampled_from([1.0, 0.5, 2.0, 0.0, np.nan, 3.0, -1.0, 1e-30])
    weight_rows = [data.draw(st.lists(weight, min_size=len(r), max_size=len(r))) for r in rows]
    labels = data.draw(st.lists(st.sampled_from([-1, -1, -1, 0, 1, 2, -2]), min_size=n,
                                max_size=n))
    options = data.draw(st.sampled_from([{}, {"tolerance": 0.0, "max_iterations": 5},
                                         {"max_iterations": 1}, {"tolerance": 2.0}]))
    check_propagation(rows, weight_rows, labels, **options)


# ------------------------------------------------------------ threads


def test_thread_counts_give_the_same_bytes():
    rng = np.random.default_rng(3)
    n = 300_000
    edges = rng.integers(0, n, size=(400_000, 2))
    one = kernels.edge_components(edges, n, n_jobs=1)
    assert one[0] == 0 and np.all(one <= np.arange(n))
    # The kernels take a count as given; -1 is resolved in Python.
    for n_jobs in (2, 8, thread_count(-1), None):
        assert kernels.edge_components(edges, n, n_jobs=n_jobs).tobytes() == one.tobytes()


# ---------------------------------------------------------- bad input

E = np.array([[0, 1]], np.int64)
IP, IX = np.array([0, 1, 2]), np.array([1, 0])
W, L = np.ones(2, np.float32), np.array([1, -1], np.int32)
readonly = L.copy()
readonly.flags.writeable = False
WALK = (IP, IX, W, np.ones((2, 1), np.float32), np.zeros(2, bool), np.zeros((2, 1), np.float32))

BAD = [
    # (function, args, kwargs, exception, words the message holds)
    ("edge_components", (np.array([[0, 2**32 + 1]]), 3), {}, ValueError, ["edges", "4294967297"]),
    ("edge_components", (np.array([[0, -2**32]]), 3), {}, ValueError, ["edges", "-4294967296"]),
    ("edge_components", (np.array([[2**40, 0]]), 3), {}, ValueError, ["edges", "1099511627776"]),
    ("edge_components", (np.array([[0, 3]], np.int32), 3), {}, ValueError, ["edges", "3", "0..2"]),
    ("edge_components", (np.array([[0, -1]], np.int32), 3), {}, ValueError, ["edges", "-1"]),
    ("edge_components", (np.array([[0, 1]]), 0), {}, ValueError, ["edges", "0"]),
    ("edge_components", (np.array([0, 1]), 3), {}, ValueError, ["edges", "(m, 2)", "(2,)"]),
    ("edge_components", (np.zeros((2, 3), np.int64), 3), {}, ValueError, ["edges", "(2, 3)"]),
    ("edge_components", (np.zeros((2, 2)), 3), {}, TypeError, ["edges", "float64"]),
    ("edge_components", (np.zeros((2, 2), np.int16), 3), {}, TypeError, ["edges", "int16"]),
    ("edge_components", (np.zeros((2, 2), np.uint64), 3), {}, TypeError, ["edges", "uint64"]),
    ("edge_components", (np.zeros((4, 2), np.int64)[::2], 3), {}, ValueError, ["edges", "contiguous"]),
    ("edge_components", ([[0, 1]], 3), {}, TypeError, ["edges", "list"]),
    ("edge_components", (E, -1), {}, ValueError, ["n", "-1"]),
    ("edge_components", (E, 2.0), {}, TypeError, ["n", "float"]),
    ("edge_components", (E.astype(np.int32), 2**31 + 1), {}, ValueError, ["n", "2147483649"]),
    ("edge_components", (E, 2**64), {}, ValueError, ["n", str(2**64)]),
    ("edge_components", (E, 2), {"n_jobs": 0}, ValueError, ["n_jobs", "0"]),
    ("edge_components", (E, 2), {"n_jobs": 1.5}, TypeError, ["n_jobs", "float"]),
    ("edge_components", (E, 2), {"n_jobs": -1}, ValueError, ["n_jobs", "-1"]),
    ("edge_components", (E, 2), {"n_jobs": -2**70}, ValueError, ["n_jobs", str(-2**70)]),
    ("edge_components", (E, 2), {"threads": 2}, TypeError, ["threads"]),
    ("edge_components", (E,), {}, TypeError, ["'n'"]),
    ("csr_components", (np.array([], np.int64), IX), {}, ValueError, ["indptr", "0"]),
    ("csr_components", (np.array([1, 2, 2]), IX), {}, ValueError, ["indptr", "start", "1"]),
    ("csr_components", (np.array([0, 2, 1]), IX), {}, ValueError, ["indptr", "2", "1"]),
    ("csr_components", (np.array([0, 1, 3]), IX), {}, ValueError, ["indptr", "3", "2 entries"]),
    ("csr_components", (IP, np.array([1, 2**32])), {}, ValueError, ["indices", "4294967296"]),
    ("csr_components", (IP, np.array([1, -2**32])), {}, ValueError, ["indices", "-4294967296"]),
    ("csr_components", (IP, np.array([2**40, 0])), {}, ValueError, ["indices", "1099511627776"]),
    ("csr_components", (IP, np.array([1, 2], np.int32)), {}, ValueError, ["indices", "2", "0..1"]),
    ("csr_components", (IP.astype(float), IX), {}, TypeError, ["indptr", "float64"]),
    ("csr_components", (IP, IX.reshape(1, 2)), {}, ValueError, ["indices", "(1, 2)"]),
    ("csr_components", (IP, np.array([1, 9, 0, 9])[::2]), {}, ValueError, ["indices", "contiguous"]),
    ("csr_components", (IP, IX, np.ones(3, bool)), {}, ValueError, ["labelled", "3"]),
    ("csr_components", (IP, IX, np.ones(2, np.int32)), {}, TypeError, ["labelled", "int32"]),
    ("csr_propagate", (IP, IX, W[:1], L), {}, ValueError, ["weights", "1"]),
    ("csr_propagate", (IP, IX, W.astype(np.float16), L), {}, TypeError, ["weights", "float16"]),
    ("csr_propagate", (IP, IX, W, L[:1]), {}, ValueError, ["labels", "1"]),
    ("csr_propagate", (IP, IX, W, L.astype(np.int64)), {}, TypeError, ["labels", "int64"]),
    ("csr_propagate", (IP, IX, W, readonly), {}, ValueError, ["labels", "read-only"]),
    ("csr_propagate", (IP, np.array([1, 2**32]), W, L), {}, ValueError, ["indices", "4294967296"]),
    ("csr_propagate", (IP, IX, W, L), {"max_iterations": -1}, ValueError, ["max_iterations", "-1"]),
    ("csr_propagate", (IP, IX, W, L), {"max_iterations": 2**64}, ValueError,
     ["max_iterations", str(2**64)]),
    ("csr_propagate", (IP, IX, W, L), {"tolerance": "x"}, TypeError, ["tolerance", "str"]),
    ("contract_edges", (np.array([[5, -2**32]]),), {}, ValueError, ["edges", "-4294967296"]),
    ("contract_edges", (np.array([[5, 2], [-1, 0]], np.int32),), {}, ValueError, ["edges", "-1"]),
    ("contract_edges", (np.zeros((3, 3), np.int64),), {}, ValueError, ["edges", "(3, 3)"]),
    ("contract_edges", (E,), {"n_jobs": 0}, ValueError, ["n_jobs"]),
    ("contract_edges", (E,), {"n_jobs": -1}, ValueError, ["n_jobs", "-1"]),
    ("label_means", (np.zeros((3, 2)), L), {}, ValueError, ["labels", "2", "3"]),
    ("label_means", (np.zeros((2, 2), np.float32), L), {}, TypeError, ["points", "float32"]),
    ("label_means", (np.zeros(2), L), {}, ValueError, ["points", "(2,)"]),
    ("label_means", (np.zeros((2, 2)), L.astype(np.int64)), {}, TypeError, ["labels", "int64"]),
    ("csr_weak_components", (IP, IX), {"n_jobs": 0}, ValueError, ["n_jobs", "0"]),
    ("csr_weak_components", (IP, IX), {"n_jobs": -1}, ValueError, ["n_jobs", "-1"]),
    ("csr_weak_components", (IP, IX), {"n_jobs": 1.5}, TypeError, ["n_jobs", "float"]),
    ("csr_walk_step", WALK, {"n_jobs": 0}, ValueError, ["n_jobs", "0"]),
    ("csr_walk_step", WALK, {"n_jobs": -1}, ValueError, ["n_jobs", "-1"]),
    ("csr_walk_step", WALK, {"n_jobs": 1.5}, TypeError, ["n_jobs", "float"]),
]


@pytest.mark.parametrize("function, args, kwargs, error, words", BAD,
                         ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_bad_input_is_refused_by_name(function, args, kwargs, error, words):
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    with pytest.raises(error) as info:
        getattr(kernels, function)(*args, **kwargs)
    for word in words:
        assert word in str(info.value)
    for a, b in zip(args, before):
        if isinstance(a, np.ndarray):
            assert a.tobytes() == b.tobytes()


def test_csr_propagate_ends_on_ctrl_c_and_keeps_its_labels(run_python):
    # A chain in descending order takes one sweep per node: 10**5 sweeps of
    # up to 10**5 nodes, far longer than the signal takes to come.
    out = run_python("""
        import os, signal, subprocess, time
        import numpy as np
        from korlith import _kernels

        # A shell that starts the run in the background leaves SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(60)
        n = 100_000
        indptr = np.append(np.arange(n), n - 1)     # node i's row is [i + 1]
        indices = np.arange(1, n)
        labels = np.full(n, -1, np.int32)
        labels[-1] = 7
        subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        try:
            _kernels.csr_propagate(indptr, indices, np.ones(n - 1), labels, tolerance=0.0)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        print(time.perf_counter() - start, (labels == 7).sum())
    """).stdout.splitlines()
    seconds, labelled = out[1].split()
    assert out[0] == "interrupted" and float(seconds) < 5
    # The sweeps before the signal each gave one more node its label.
    assert 1 < int(labelled) < 100_000

"""KNNLabelPropagation's walk, its confidences, its stage reports, its score
on semi-supervised targets and its checks of pandas targets; the
nearest-first kernel behind its order and the renaming of the graph into it; and propagate_labels' report of
whether its sweeps settled.

The walk is checked against a plain dense NumPy rendering of the rule, the
kernel against SciPy's dijkstra, so each piece is shown to do what its
docstring says and nothing else.
"""

import warnings

import numpy as np
import pytest
from scipy import sparse
from scipy.sparse.csgraph import dijkstra
from sklearn.datasets import make_blobs
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.neighbors import NearestNeighbors

from korlith import _kernels as k
from korlith._kernels import nearest_first, permuted_rows
from korlith.api import propagate_labels
from korlith.estimators import KNNLabelPropagation
from korlith.graphs import GraphWrapper


@pytest.fixture(scope="module")
def overlapping():
    """Four blobs that overlap, a few labels each: the two rules disagree."""
    X, y = make_blobs(n_samples=240, centers=4, cluster_std=3.0, random_state=5)
    rng = np.random.default_rng(5)
    given = np.full(y.size, -1)
    keep = rng.choice(y.size, size=12, replace=False)
    given[keep] = y[keep]
    for c in range(4):
        given[np.flatnonzero(y == c)[0]] = c
    return X, y, given


def _dense_rule(X, given, k, steps, class_mass, first):
    """The walk by its definition: the symmetric k-NN graph as a dense matrix
    of pulls (1/d)**2, rows normalised, labelled rows absorbing, `steps`
    matrix products from the labelled samples' one-hot rows; each class's
    stops scaled to the labelled counts plus `class_mass`, each sample's
    stops made shares (its `first` label where the walk did not reach), and
    one more product with the labelled rows held.  Returns the stops and the
    final distributions."""
    n = len(X)
    dist, ind = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
    D = np.full((n, n), np.inf)
    for i in range(n):
        for d, j in zip(dist[i, 1:], ind[i, 1:], strict=True):
            D[i, j] = D[j, i] = np.float32(d)
    pull = np.where(np.isfinite(D), 1.0 / D**2, 0.0)
    P = pull / pull.sum(axis=1, keepdims=True)
    classes = np.unique(given[given != -1])
    seeded = given != -1
    codes = np.searchsorted(classes, given[seeded])
    mass = np.zeros((n, classes.size))
    mass[np.flatnonzero(seeded), codes] = 1.0
    for _ in range(steps):
        moved = P @ mass
        moved[seeded] = mass[seeded]
        mass = moved
    walked = ~seeded & (mass.sum(axis=1) > 0)
    scaled = mass.copy()
    if class_mass is not None:
        counts = np.bincount(codes, minlength=classes.size)
        scaled *= (counts + class_mass) / mass[walked].sum(axis=0)
    table = np.eye(classes.size)[np.searchsorted(classes, first)]
    table[walked] = scaled[walked] / scaled[walked].sum(axis=1, keepdims=True)
    final = P @ table
    final[seeded] = table[seeded]
    return mass, final / final.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("class_mass", [None, 0.0, 20.0, 1e6])
@pytest.mark.parametrize("steps", [1, 3, 10])
def test_walk_labels_where_the_absorbed_walk_stops(overlapping, steps, class_mass):
    X, _, given = overlapping
    model = KNNLabelPropagation(n_neighbors=6, walk_steps=steps,
                                class_mass=class_mass).fit(X, given)
    first = KNNLabelPropagation(n_neighbors=6, mode="first").fit(X, given)
    mass, final = _dense_rule(X, given, 6, steps, class_mass, first.transduction_)
    np.testing.assert_allclose(model.label_distributions_, final, rtol=1e-4, atol=1e-6)
    np.testing.assert_array_equal(model.transduction_, model.classes_[final.argmax(axis=1)])
    # Labelled samples keep their label, with certainty.
    seeded = given != -1
    np.testing.assert_array_equal(model.transduction_[seeded], given[seeded])
    np.testing.assert_array_equal(model.label_distributions_[seeded].max(axis=1), 1.0)
    if steps == 1:
        # Some walks meet no label; those samples lend their first label.
        assert (~seeded & (mass.sum(axis=1) == 0)).any()


def test_class_mass_outweighs_the_labelled_counts():
    # Two touching groups of 60, one labelled sample in one and eight in
    # the other: the walks stop mostly at the eight, and without the
    # normalisation the better-labelled group takes over the border.
    X, y = make_blobs(n_samples=120, centers=[[0.0, 0.0], [3.0, 0.0]], cluster_std=1.2,
                      random_state=3)
    given = np.full(y.size, -1)
    given[np.flatnonzero(y == 0)[:8]] = 0
    given[np.flatnonzero(y == 1)[:1]] = 1
    hidden = given == -1
    plain = KNNLabelPropagation(n_neighbors=8, class_mass=None).fit(X, given)
    normalised = KNNLabelPropagation(n_neighbors=8).fit(X, given)
    wrong = {name: int((m.transduction_[hidden] != y[hidden]).sum())
             for name, m in (("plain", plain), ("normalised", normalised))}
    assert wrong["normalised"] < wrong["plain"], wrong
    assert (plain.transduction_[hidden] == 0).sum() > (normalised.transduction_[hidden] == 0).sum()


def test_walk_does_not_depend_on_the_row_order(overlapping):
    X, _, given = overlapping
    rng = np.random.default_rng(0)
    reference = KNNLabelPropagation(n_neighbors=6).fit(X, given)
    for _ in range(3):
        perm = rng.permutation(len(X))
        model = KNNLabelPropagation(n_neighbors=6).fit(X[perm], given[perm])
        np.testing.assert_array_equal(model.transduction_, reference.transduction_[perm])
        np.testing.assert_allclose(model.label_distributions_,
                                   reference.label_distributions_[perm], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("mode", ["walk", "first"])
def test_confidences_and_probabilities_agree(overlapping, mode):
    X, _, given = overlapping
    model = KNNLabelPropagation(n_neighbors=6, mode=mode).fit(X, given)
    dist = model.label_distributions_
    assert dist.shape == (len(X), 4)
    np.testing.assert_allclose(dist.sum(axis=1), 1.0)
    assert (dist >= 0).all()
    queries = X[::5] + 0.4
    proba = model.predict_proba(queries)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(queries))
    if mode == "walk":
        # One more step of the walk from each query.
        d, ind = NearestNeighbors(n_neighbors=6).fit(X).kneighbors(queries)
        pull = 1.0 / d.astype(np.float32).astype(np.float64) ** 2
        share = pull / pull.sum(axis=1, keepdims=True)
        np.testing.assert_allclose(proba, np.einsum("qk,qkc->qc", share, dist[ind]), rtol=1e-6)
    # A query on a training sample takes that sample's confidences.
    np.testing.assert_allclose(model.predict_proba(X[:3]), dist[:3], rtol=1e-6)


def test_walk_over_duplicated_samples():
    # Samples at distance 0 from each other: the whole pull goes to them.
    X = np.array([[0.0], [0.0], [0.0], [5.0], [5.0]])
    model = KNNLabelPropagation(n_neighbors=2).fit(X, [0, -1, -1, 1, -1])
    assert model.transduction_.tolist() == [0, 0, 0, 1, 1]
    assert np.isfinite(model.label_distributions_).all()
    assert model.predict([[0.0], [5.0]]).tolist() == [0, 1]


# ------------------------------------------------------------ verbose


def test_verbose_reports_every_stage_with_its_time(overlapping, capsys):
    X, _, given = overlapping
    KNNLabelPropagation(n_neighbors=6).fit(X, given)
    assert capsys.readouterr().err == ""
    KNNLabelPropagation(n_neighbors=6, verbose=1).fit(X, given)
    err = capsys.readouterr().err
    for stage in ("neighbours", "order", "propagation", "walk"):
        assert f"[KNNLabelPropagation] {stage} done in " in err
    assert "sweeps, settled" in err
    # Level 2 reports every walk step.
    KNNLabelPropagation(n_neighbors=6, walk_steps=4, verbose=2).fit(X, given)
    err = capsys.readouterr().err
    assert [f"step {i}/4" in err for i in range(1, 5)] == [True] * 4


def test_verbose_reports_the_vote_of_unreached_samples(capsys):
    X = np.array([[0.0], [0.1], [9.0], [9.1]])
    KNNLabelPropagation(n_neighbors=1, verbose=1).fit(X, [0, -1, -1, -1])
    assert "vote (2 unreached samples)" in capsys.readouterr().err


# ------------------------------------------------------------ score


def test_score_counts_the_labelled_samples_only(overlapping):
    X, y, given = overlapping
    model = KNNLabelPropagation(n_neighbors=6).fit(X, given)
    known = given != -1
    predicted = model.predict(X)
    assert model.score(X, given) == np.mean(predicted[known] == given[known])
    assert model.score(X, y) == np.mean(predicted == y)
    weights = np.arange(len(X), dtype=np.float64)
    expected = np.average(predicted[known] == given[known], weights=weights[known])
    assert model.score(X, given, sample_weight=weights) == pytest.approx(expected)


def test_score_of_no_labelled_sample_is_nan_with_a_warning(overlapping):
    X, _, given = overlapping
    model = KNNLabelPropagation(n_neighbors=6).fit(X, given)
    with pytest.warns(UndefinedMetricWarning, match="no labelled sample among its 3"):
        assert np.isnan(model.score(X[:3], [-1, -1, -1]))


def test_grid_search_scores_semi_supervised_folds():
    X, y = make_blobs(n_samples=240, centers=3, cluster_std=1.0, random_state=2)
    given = np.where(np.random.default_rng(2).random(y.size) < 0.2, y, -1)
    search = GridSearchCV(KNNLabelPropagation(), {"n_neighbors": [4, 8]},
                          cv=KFold(3, shuffle=True, random_state=0)).fit(X, given)
    # Scored on the labelled samples of each fold, not on the -1 rows.
    assert np.isfinite(search.cv_results_["mean_test_score"]).all()
    assert search.best_score_ > 0.9
    # A fold without labelled samples scores NaN, and the search says so.
    few = np.full(len(X), -1)
    few[:8], few[80:88] = y[:8], y[80:88]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        search = GridSearchCV(KNNLabelPropagation(), {"n_neighbors": [4]},
                              cv=KFold(3)).fit(X, few)
    scores = [search.cv_results_[f"split{i}_test_score"][0] for i in range(3)]
    assert np.isfinite(scores[:2]).all() and np.isnan(scores[2])
    assert any(issubclass(w.category, UndefinedMetricWarning) for w in caught)


# ------------------------------------------------------------ targets


def _pandas_targets():
    import pandas as pd
    names = ["a", "-1", "-1", "b", "-1", "-1"]
    return {
        "string holding '-1'": (pd.Series(names, dtype="string"), r"string '-1'.*dtype string"),
        "Categorical holding '-1'": (pd.Series(pd.Categorical(names)),
                                     r"string '-1'.*dtype category"),
        "string with NA": (pd.Series(["a", None, -1, "b", -1, -1], dtype="string"),
                           r"missing value <NA> at sample 1"),
        "Int64 with NA": (pd.Series([0, None, -1, 1, -1, -1], dtype="Int64"),
                          r"missing value <NA> at sample 1"),
        "object with NaN": (pd.Series(["a", -1, np.nan, "b", -1, -1], dtype=object),
                            r"y holds the missing value nan at sample 2"),
    }


@pytest.mark.parametrize("case", ["string holding '-1'", "Categorical holding '-1'",
                                  "string with NA", "Int64 with NA", "object with NaN"])
def test_pandas_targets_get_the_numpy_guards(case):
    y, match = _pandas_targets()[case]
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    with pytest.raises(ValueError, match=match):
        KNNLabelPropagation(n_neighbors=2).fit(X, y)


def test_pandas_targets_without_the_marker_problem_fit():
    import pandas as pd
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    y = pd.Series(pd.Categorical([0, -1, -1, 1, -1, -1]))
    model = KNNLabelPropagation(n_neighbors=2).fit(X, y)
    assert model.transduction_.tolist() == [0, 0, 0, 1, 1, 1]
    assert model.score(X, pd.Series([0, -1, -1, 1, -1, 1], dtype="Int64")) == 1.0


@pytest.mark.parametrize("metric, positive", [("precomputed", True), ("minkowski", False)])
def test_precomputed_distances_are_tagged_positive_only(metric, positive):
    tags = KNNLabelPropagation(metric=metric).__sklearn_tags__()
    assert tags.input_tags.positive_only is positive
    assert tags.input_tags.pairwise is positive


# ---------------------------------------------------- nearest_first


def _random_graph(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 50))
    A = sparse.random(n, n, density=float(rng.uniform(0, 0.3)), random_state=seed,
                      format="csr")
    # Lengths on a coarse grid: many ties, and stored zeros.
    A.data = np.round(A.data * 3) / 3
    A = sparse.csr_array(A)
    A.sort_indices()
    sources = rng.choice(n, size=int(rng.integers(1, n + 1)), replace=False)
    return A, sources


@pytest.fixture
def parallel_search():
    """Thresholds so low that the searches of a few edges take the threads."""
    old = k._set_thresholds(edges_per_thread=1)
    yield
    k._set_thresholds(*old)


@pytest.mark.usefixtures("parallel_search")
@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_nearest_first_is_dijkstra_then_sorted(seed, dtype, n_jobs):
    A, sources = _random_graph(seed)
    weights = A.data.astype(dtype)
    visit, hops = nearest_first(A.indptr, A.indices, weights, sources, n_jobs=n_jobs)
    expected = dijkstra(sparse.csr_array((weights.astype(np.float64), A.indices, A.indptr),
                                         shape=A.shape), directed=True, indices=sources,
                        min_only=True)
    np.testing.assert_array_equal(hops, expected)
    n = A.shape[0]
    np.testing.assert_array_equal(visit, np.lexsort((np.arange(n), expected)))


@pytest.mark.usefixtures("parallel_search")
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_nearest_first_orders_ties_through_zero_lengths_by_id(n_jobs):
    # 3 -> 0 at length 0: node 0 is reached after 3 but ties with it.
    indptr = np.array([0, 0, 0, 0, 1, 1])
    visit, hops = nearest_first(indptr, np.array([0]), np.array([0.0]), np.array([3]),
                                n_jobs=n_jobs)
    assert visit.tolist() == [0, 3, 1, 2, 4]
    assert hops.tolist() == [0.0, np.inf, np.inf, 0.0, np.inf]


def test_nearest_first_on_threads_is_the_one_thread_search_on_a_neighbour_graph():
    # A graph of float32 distances, where paths of many hops compete.
    from korlith.estimators._neighbors import symmetric_graph

    X, _ = make_blobs(n_samples=20_000, n_features=3, centers=4, random_state=5)
    dist, ind = NearestNeighbors(n_neighbors=8).fit(X).kneighbors()
    graph = symmetric_graph(ind, dist, X.shape[0])
    sources = np.random.default_rng(5).choice(X.shape[0], 40, replace=False)
    one = nearest_first(graph.indptr, graph.indices, graph.data, sources)
    for n_jobs in (2, 8):
        many = nearest_first(graph.indptr, graph.indices, graph.data, sources, n_jobs=n_jobs)
        for a, b in zip(one, many, strict=True):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "weights, sources, error, match",
    [
        (np.array([1.0, -2.0]), np.array([0]), ValueError, "non-negative lengths, got -2"),
        (np.array([1.0, np.nan]), np.array([0]), ValueError, "non-negative lengths, got nan"),
        (np.array([1.0]), np.array([0]), ValueError, "weights has 1 entries, indptr ends at 2"),
        (np.array([1.0, 1.0]), np.array([3]), ValueError, r"sources holds the node index 3"),
        (np.array([1, 1]), np.array([0]), TypeError, "weights"),
    ],
)
def test_nearest_first_refuses_bad_arguments(weights, sources, error, match):
    with pytest.raises(error, match=match):
        nearest_first(np.array([0, 1, 2, 2]), np.array([1, 2]), weights, sources)


# ---------------------------------------------------- permuted_rows


def _renamed_by_numpy(indptr, indices, weights, visit):
    """The graph with node visit[j] renamed j, by a stable argsort on (row, new id)."""
    n = indptr.size - 1
    new = np.empty(n, dtype=np.int64)
    new[visit] = np.arange(n)
    degree = np.diff(indptr)[visit]
    out_indptr = np.concatenate([[0], np.cumsum(degree)])
    source = np.concatenate([np.arange(indptr[v], indptr[v + 1]) for v in visit] + [[]])
    source = source.astype(np.int64)
    cols = new[indices[source]]
    order = np.argsort(np.repeat(np.arange(n) * n, degree) + cols, kind="stable")
    return out_indptr, cols[order], weights[source][order]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("index_dtype, weight_dtype",
                         [(np.int32, np.float32), (np.int64, np.float64), (np.int64, np.float32)])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_permuted_rows_rename_and_sort_each_row(seed, index_dtype, weight_dtype, n_jobs):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    degree = rng.integers(0, 12, n)
    degree[rng.random(n) < 0.1] = 0
    if n > 5:
        degree[rng.integers(n)] = 200  # a hub, longer than any small-row sort
    indptr = np.concatenate([[0], np.cumsum(degree)]).astype(index_dtype)
    # Repeated ids within a row keep their stored order.
    indices = rng.integers(0, n, indptr[-1]).astype(index_dtype)
    weights = rng.random(indptr[-1]).astype(weight_dtype)
    visit = rng.permutation(n).astype(index_dtype)
    old = k._set_thresholds(edges_per_thread=8)
    try:
        got = permuted_rows(indptr, indices, weights, visit, n_jobs=n_jobs)
    finally:
        k._set_thresholds(*old)
    want = _renamed_by_numpy(indptr.astype(np.int64), indices, weights, visit)
    assert [a.dtype for a in got] == [np.int64, np.int32, weight_dtype]
    for a, b in zip(got, want, strict=True):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "visit, weights, match",
    [
        ([0, 1], [1.0, 1.0], "visit must name each of the 3 nodes once, got 2"),
        ([0, 1, 3], [1.0, 1.0], "visit holds the node index 3, outside 0..2"),
        ([0, 2, 2], [1.0, 1.0], "visit holds the node 2 twice, at positions 1 and 2"),
        ([0, 1, 2], [1.0], "weights has 1 entries, indptr ends at 2"),
    ],
)
def test_permuted_rows_refuse_bad_arguments(visit, weights, match):
    with pytest.raises(ValueError, match=match):
        permuted_rows(np.array([0, 1, 2, 2]), np.array([1, 2]), np.array(weights),
                      np.array(visit))


# ---------------------------------------------------- propagate_labels


PATH = sparse.csr_array(([1.0, 1.0, 1.0, 1.0, 0.5, 0.5],
                         ([0, 1, 1, 2, 2, 3], [1, 0, 2, 1, 3, 2])), shape=(4, 4))


def _path_rows():
    """The same path as row objects: the callback path."""
    indptr = PATH.indptr.astype(np.int64)
    return (GraphWrapper(indptr, PATH.indices.astype(np.int64)),
            GraphWrapper(indptr, PATH.data.astype(np.float32)))


@pytest.mark.parametrize("rows", [False, True], ids=["arrays", "callback"])
@pytest.mark.parametrize(
    "max_iterations, n_iter, converged",
    # Both free nodes are labelled in the first sweep, the second changes
    # nothing and ends the run.
    [(50000, (2, 2), True), (1, (1, 1), False), (0, (0, 0), False)],
)
def test_propagate_labels_says_whether_the_sweeps_settled(rows, max_iterations, n_iter,
                                                          converged):
    graph, weights = _path_rows() if rows else (PATH, None)
    n_iter = n_iter[rows]
    labels = np.array([7, -1, -1, 2])
    found, sweeps, settled = propagate_labels(graph, labels, weights,
                                              max_iterations=max_iterations,
                                              return_n_iter=True, return_converged=True)
    assert (sweeps, settled) == (n_iter, converged)
    only, settled_alone = propagate_labels(graph, labels, weights,
                                           max_iterations=max_iterations,
                                           return_converged=True)
    np.testing.assert_array_equal(only, found)
    assert settled_alone is converged
    # The older forms are unchanged.
    np.testing.assert_array_equal(propagate_labels(graph, labels, weights,
                                                   max_iterations=max_iterations), found)
    _, sweeps_alone = propagate_labels(graph, labels, weights, max_iterations=max_iterations,
                                       return_n_iter=True)
    assert sweeps_alone == n_iter


# ---------------------------------------------------- csr_walk_step


@pytest.fixture(scope="module")
def walk_graph():
    """A random float32 CSR matrix large enough for several threads, a
    (nodes, classes) float32 table and a mask of absorbing rows."""
    rng = np.random.default_rng(3)
    n, classes = 20_000, 5
    degree = rng.integers(0, 16, n)
    indptr = np.concatenate([[0], np.cumsum(degree)])
    cols = rng.integers(0, n, indptr[-1])
    P = sparse.csr_array((rng.random(indptr[-1], dtype=np.float32), cols, indptr), shape=(n, n))
    mass = rng.random((n, classes), dtype=np.float32)
    seeded = rng.random(n) < 0.05
    return P, mass, seeded


@pytest.mark.parametrize("n_jobs", [1, 2, 3, 8])
def test_walk_step_is_the_product_with_the_labelled_rows_held(walk_graph, n_jobs):
    from korlith._kernels import csr_walk_step

    P, mass, seeded = walk_graph
    out = np.empty_like(mass)
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, out, n_jobs=n_jobs)
    expected = (P.astype(np.float64) @ mass.astype(np.float64)).astype(np.float32)
    expected[seeded] = mass[seeded]
    np.testing.assert_allclose(out, expected, rtol=2e-6, atol=1e-6)
    np.testing.assert_array_equal(out[seeded], mass[seeded])
    # Rows are summed in row order whatever the thread count: the same bytes.
    one = np.empty_like(mass)
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, one, n_jobs=1)
    assert out.tobytes() == one.tobytes()


def _step_by_numpy(P, mass, seeded, keep_empty=False):
    """A walk step as float32 NumPy operations in the kernel's order: each
    row from +0, then `row = row + share * from` entry by entry, the
    multiply and the add apart; the labelled rows copied, and with
    keep_empty the rows that sum to 0 or less holding their row of mass."""
    degree = np.diff(P.indptr)
    shares = P.data.astype(np.float32)
    out = np.zeros_like(mass)
    for k in range(degree.max(initial=0)):
        rows = np.flatnonzero(degree > k)
        at = P.indptr[rows] + k
        out[rows] = out[rows] + shares[at, None] * mass[P.indices[at]]
    out[seeded] = mass[seeded]
    if keep_empty:
        np.copyto(out, mass, where=(out.sum(axis=1) <= 0)[:, None])
    return out


@pytest.mark.usefixtures("parallel_rows")
@pytest.mark.parametrize("classes", [1, 2, 3, 7, 8, 9, 16, 17, 33])
@pytest.mark.parametrize("index, share", [(np.int32, np.float32), (np.int64, np.float64)])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_walk_step_skips_the_rows_without_mass_to_the_same_bytes(walk_graph, classes, index,
                                                                 share, n_jobs):
    from korlith._kernels import csr_walk_step

    P, _, seeded = walk_graph
    P = sparse.csr_array((P.data.astype(share), P.indices.astype(index),
                          P.indptr.astype(index)), shape=P.shape)
    rng = np.random.default_rng(classes)
    # Mostly empty rows, as in a walk's first steps; signs mixed, so that
    # rows with mass sum to 0 or less too.
    mass = rng.standard_normal((P.shape[0], classes)).astype(np.float32)
    mass[rng.random(mass.shape[0]) >= 0.1] = 0
    want = _step_by_numpy(P, mass, seeded)
    got = np.empty_like(mass)
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, got, n_jobs=n_jobs)
    assert got.tobytes() == want.tobytes()
    live = (mass != 0).any(axis=1)
    got, live_out = np.empty_like(mass), np.empty(mass.shape[0], dtype=np.uint8)
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, got, n_jobs=n_jobs, live=live,
                  live_out=live_out)
    assert got.tobytes() == want.tobytes()
    np.testing.assert_array_equal(live_out, (want != 0).any(axis=1))
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, got, n_jobs=n_jobs,
                  keep_empty=True)
    assert got.tobytes() == _step_by_numpy(P, mass, seeded, keep_empty=True).tobytes()


def _shares_by_numpy(indptr, distances):
    """The step chances of each row, (d_min / d)**2 over the row's sum, in
    float64 NumPy reductions per row, cast to float32."""
    degree = np.diff(indptr)
    d = distances.astype(np.float64)
    nonempty = degree > 0
    starts = indptr[:-1][nonempty]
    nearest = np.full(degree.size, np.inf)
    total = np.zeros(degree.size)
    if d.size:
        nearest[nonempty] = np.minimum.reduceat(d, starts)
    near = np.repeat(nearest, degree)
    with np.errstate(divide="ignore", invalid="ignore"):
        pull = np.where(near > 0, (near / d) ** 2, (d == 0).astype(np.float64))
    if d.size:
        total[nonempty] = np.add.reduceat(pull, starts)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (pull / np.repeat(total, degree)).astype(np.float32)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_walk_shares_are_numpys_normalised_pulls(seed, dtype, n_jobs):
    from korlith._kernels import csr_walk_shares

    rng = np.random.default_rng(seed)
    n = 400
    # Rows of every length NumPy sums differently: under 8, up to 128, and
    # hubs split in halves; empty rows, and rows with stored zeros.
    degree = rng.choice([0, 1, 3, 7, 8, 9, 15, 16, 17, 40, 129, 300, 1000], n)
    indptr = np.concatenate([[0], np.cumsum(degree)])
    d = rng.random(indptr[-1]) ** 4 * rng.choice([1e-30, 1.0, 1e30], indptr[-1])
    d[rng.random(d.size) < 0.02] = 0.0
    d = d.astype(dtype)
    old = k._set_thresholds(edges_per_thread=64)
    try:
        got = csr_walk_shares(indptr, d, n_jobs=n_jobs)
    finally:
        k._set_thresholds(*old)
    assert got.dtype == np.float32
    assert got.tobytes() == _shares_by_numpy(indptr, d).tobytes()


def test_walk_shares_of_a_neighbour_graph_are_numpys():
    from korlith._kernels import csr_walk_shares
    from korlith.estimators._neighbors import symmetric_graph

    X, _ = make_blobs(n_samples=3000, n_features=4, centers=3, random_state=2)
    X = np.vstack([X, X[:50]])  # duplicates: rows with zeros
    dist, ind = NearestNeighbors(n_neighbors=12).fit(X).kneighbors()
    graph = symmetric_graph(ind, dist, X.shape[0])
    got = csr_walk_shares(graph.indptr, graph.data, n_jobs=2)
    assert got.tobytes() == _shares_by_numpy(graph.indptr, graph.data).tobytes()


@pytest.mark.parametrize(
    "indptr, distances, match",
    [
        ([0, 2, 1], [1.0, 1.0], "indptr must not decrease"),
        ([0, 1, 3], [1.0, 1.0], "indptr ends at 3, past the 2 entries"),
        ([], [1.0], "indptr must hold at least one entry"),
    ],
)
def test_walk_shares_refuse_bad_arguments(indptr, distances, match):
    from korlith._kernels import csr_walk_shares

    with pytest.raises(ValueError, match=match):
        csr_walk_shares(np.array(indptr, dtype=np.int64), np.array(distances))


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda a: a.update(mass=a["mass"].astype(np.float64)), TypeError,
         "mass must hold float32 values, got dtype float64"),
        (lambda a: a.update(mass=a["mass"].astype(">f4")), TypeError,
         "mass must hold float32 values, got dtype >f4"),
        (lambda a: a.update(out=a["out"].T.copy().T), ValueError, "out must be C-contiguous"),
        (lambda a: a.update(out=np.broadcast_to(a["out"], (3, 2))), ValueError,
         "out is read-only"),
        (lambda a: a.update(out=a["out"][:2]), ValueError, r"mass and out must both have shape"),
        (lambda a: a.update(out=a["mass"]), ValueError, "out must not be mass"),
        (lambda a: a.update(indices=np.array([0, 5])), ValueError,
         "node index outside the graph of 3 nodes"),
        (lambda a: a.update(indices=np.array([0, 5]), mass=np.ones((3, 33), dtype=np.float32),
                            out=np.zeros((3, 33), dtype=np.float32)), ValueError,
         "node index outside the graph of 3 nodes"),
        (lambda a: a.update(seeded=np.zeros(2, dtype=bool)), ValueError, "seeded"),
        (lambda a: a.update(live=np.ones(2, dtype=bool)), ValueError, "live has 2 entries"),
        (lambda a: a.update(live_out=np.frombuffer(bytes(3), dtype=bool)), ValueError,
         "live_out is read-only"),
        (lambda a: a.update(live_out=a["seeded"]), ValueError,
         "live_out must not be live or seeded"),
    ],
)
def test_walk_step_refuses_bad_arguments(change, error, match):
    from korlith._kernels import csr_walk_step

    arguments = {"indptr": np.array([0, 1, 2, 2]), "indices": np.array([1, 0]),
                 "shares": np.array([1.0, 1.0], dtype=np.float32),
                 "mass": np.ones((3, 2), dtype=np.float32),
                 "seeded": np.zeros(3, dtype=bool), "out": np.zeros((3, 2), dtype=np.float32)}
    change(arguments)
    with pytest.raises(error, match=match):
        csr_walk_step(**arguments)


def _settled_by_numpy(mass, seeded, labels, class_mass, P):
    """The settling of the walk's stops in plain NumPy: class scaling, shares
    of the walked rows, the held rows at their labels, one step with the
    rows that get nothing kept, and the float64 shares with their argmax."""
    from korlith._kernels import csr_walk_step

    mass = mass.copy()
    n_classes = mass.shape[1]
    if class_mass is not None:
        counts = np.bincount(labels[seeded], minlength=n_classes)
        target = (counts + class_mass) / (counts.sum() + class_mass * n_classes)
        total = mass.sum(axis=0, dtype=np.float64, where=~seeded[:, None])
        scale = np.where(total > 0, target / np.where(total > 0, total, 1.0), 1.0)
        mass *= (scale / scale.max()).astype(np.float32)
    walked = (mass.sum(axis=1) > 0) & ~seeded
    np.divide(mass, mass.sum(axis=1, keepdims=True), out=mass, where=walked[:, None])
    held = np.flatnonzero(~walked)
    mass[held] = 0.0
    held = held[labels[held] >= 0]
    mass[held, labels[held]] = 1.0
    out = np.empty_like(mass)
    csr_walk_step(P.indptr, P.indices, P.data, mass, seeded, out)
    np.copyto(out, mass, where=(out.sum(axis=1) <= 0)[:, None])
    result = out.astype(np.float64)
    total = result.sum(axis=1, keepdims=True)
    np.divide(result, total, out=result, where=total > 0)
    labels = labels.copy()
    free = ~seeded & (labels >= 0)
    labels[free] = result.argmax(axis=1)[free]
    return mass, out, labels, result


@pytest.fixture
def parallel_rows():
    """Thresholds so low that passes over a few rows take the threads."""
    old = k._set_thresholds(edges_per_thread=1, nodes_per_thread=1)
    yield
    k._set_thresholds(*old)


@pytest.mark.usefixtures("parallel_rows")
@pytest.mark.parametrize("classes", [1, 3, 8, 10, 17, 130])
@pytest.mark.parametrize("class_mass", [20.0, 0.0, None])
@pytest.mark.parametrize("n_jobs", [1, 3])
def test_walk_settling_kernels_give_numpys_bytes(classes, class_mass, n_jobs):
    from korlith._kernels import csr_walk_result, csr_walk_settle, csr_walk_step, csr_walk_totals

    rng = np.random.default_rng(classes)
    n = 3000
    # Rows without entries, rows whose neighbours hold nothing, ties in a
    # row (its argmax is the first), and magnitudes far apart.
    degree = rng.choice([0, 1, 4, 12], n)
    indptr = np.concatenate([[0], np.cumsum(degree)])
    P = sparse.csr_array((rng.random(indptr[-1], dtype=np.float32),
                          rng.integers(0, n, indptr[-1]), indptr), shape=(n, n))
    scale = rng.choice([1e-30, 1.0, 1e20], (n, classes))
    mass = (rng.random((n, classes)) * scale).astype(np.float32)
    mass[rng.random(n) < 0.2] = 0.0
    mass[rng.random(n) < 0.05] = 0.5
    seeded = rng.random(n) < 0.1
    labels = rng.integers(0, classes, n).astype(np.int32)
    labels[~seeded & (rng.random(n) < 0.1)] = -1
    want_mass, want_out, want_labels, want = _settled_by_numpy(mass, seeded, labels,
                                                               class_mass, P)

    got_mass = mass.copy()
    scale32 = None
    if class_mass is not None:
        counts = np.bincount(labels[seeded], minlength=classes)
        target = (counts + class_mass) / (counts.sum() + class_mass * classes)
        total = csr_walk_totals(got_mass, seeded)
        assert total.tobytes() == mass.sum(axis=0, dtype=np.float64,
                                           where=~seeded[:, None]).tobytes()
        s = np.where(total > 0, target / np.where(total > 0, total, 1.0), 1.0)
        scale32 = (s / s.max()).astype(np.float32)
    csr_walk_settle(got_mass, seeded, labels, scale32, n_jobs=n_jobs)
    assert got_mass.tobytes() == want_mass.tobytes()
    out = np.empty_like(got_mass)
    csr_walk_step(P.indptr, P.indices, P.data, got_mass, seeded, out, n_jobs=n_jobs,
                  keep_empty=True)
    assert out.tobytes() == want_out.tobytes()
    got_labels, got = csr_walk_result(out, seeded, labels, n_jobs=n_jobs)
    assert got.tobytes() == want.tobytes()
    assert got_labels.tobytes() == want_labels.tobytes()


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda m, s, l: k.csr_walk_settle(m, s, l[:2], None), ValueError,
         "labels has 2 entries, the table has 3 rows"),
        # Read where it is used: at the held (here labelled) rows.
        (lambda m, s, l: k.csr_walk_settle(m, ~s, l + 5, None), ValueError,
         "labels holds 5 at node 0, outside 0..1"),
        (lambda m, s, l: k.csr_walk_settle(m, s, l, np.ones(3, dtype=np.float32)), ValueError,
         "scale must hold 2 float32 values"),
        (lambda m, s, l: k.csr_walk_settle(m.astype(np.float64), s, l, None), TypeError,
         "mass must hold float32 values"),
        (lambda m, s, l: k.csr_walk_result(m, s[:1], l), ValueError, "seeded has 1 entries"),
        (lambda m, s, l: k.csr_walk_result(m, s, l.astype(np.int64)), TypeError, "labels"),
        (lambda m, s, l: k.csr_walk_totals(m[:, :0].copy(), s[:2]), ValueError, "seeded"),
        (lambda m, s, l: k.csr_walk_totals(m, s, np.array([0, 3])), ValueError,
         "order holds the row 3, outside 0..2"),
        (lambda m, s, l: k.csr_walk_result(m, s, l, order=np.array([0, 1])), ValueError,
         "order has 2 entries, the table has 3 rows"),
        (lambda m, s, l: k.csr_walk_result(m, s, l, order=np.array([0, -1, 1])), ValueError,
         "order holds the row -1, outside 0..2"),
        (lambda m, s, l: k.csr_walk_result(m, s, l, order=np.zeros(3)), TypeError, "order"),
    ],
)
def test_walk_settling_kernels_refuse_bad_arguments(call, error, match):
    mass = np.ones((3, 2), dtype=np.float32)
    with pytest.raises(error, match=match):
        call(mass, np.zeros(3, dtype=bool), np.zeros(3, dtype=np.int32))


@pytest.mark.parametrize("n_jobs", [1, 3])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_walk_totals_and_result_in_an_order_of_rows_are_numpys(n_jobs, dtype):
    # The fit on renamed nodes sums the classes and hands out its results in
    # sample order: the sums must round as NumPy's in that order.
    from korlith._kernels import csr_walk_result, csr_walk_totals

    rng = np.random.default_rng(3)
    n, classes = 5000, 7
    mass = (rng.random((n, classes)) * rng.choice([1e-30, 1.0, 1e20], (n, classes))).astype(np.float32)
    mass[rng.random(n) < 0.2] = 0.0
    seeded = rng.random(n) < 0.1
    labels = rng.integers(-1, classes, n).astype(np.int32)
    order = rng.permutation(n).astype(dtype)
    total = csr_walk_totals(mass, seeded, order)
    assert total.tobytes() == mass[order].sum(axis=0, dtype=np.float64,
                                              where=~seeded[order, None]).tobytes()
    got_labels, got = csr_walk_result(mass, seeded, labels, n_jobs=n_jobs, order=order)
    want_labels, want = csr_walk_result(mass, seeded, labels, n_jobs=n_jobs)
    assert got.tobytes() == want[order].tobytes()
    assert got_labels.tobytes() == want_labels[order].tobytes()


def test_walk_threads_change_nothing(overlapping):
    X, _, given = overlapping
    one = KNNLabelPropagation(n_neighbors=6).fit(X, given)
    four = KNNLabelPropagation(n_neighbors=6, n_jobs=4).fit(X, given)
    np.testing.assert_array_equal(one.label_distributions_, four.label_distributions_)

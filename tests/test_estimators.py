"""The scikit-learn estimators: scikit-learn's own checks, the rules behind
fit and predict, and the estimators inside Pipeline, GridSearchCV, clone and
pickle.

The results are checked against the korlith.api functions on the same data,
so the estimators are shown to add the estimator API and nothing else.
"""

import doctest
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClusterMixin, clone
from sklearn.cluster import DBSCAN, HDBSCAN, OPTICS
from sklearn.datasets import load_iris, make_blobs
from sklearn.metrics import accuracy_score, adjusted_rand_score, make_scorer
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.neighbors import KNeighborsTransformer, NearestNeighbors
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import korlith
from korlith import estimators
from korlith.estimators import _chunking, _cluster_refiner, _label_propagation
from korlith.api import propagate_labels, refine_clusters
from korlith.estimators import ClusterRefiner, KNNLabelPropagation
from korlith.graphs import GraphWrapper, knn_graph

# Only failures that scikit-learn's own semi-supervised estimators share.
EXPECTED_FAILURES = {
    KNNLabelPropagation: {
        # The check gives the classes -1 and 1, and -1 marks an unlabelled
        # sample; scikit-learn's check passes plain 0/1 targets to its own
        # LabelPropagation, LabelSpreading and SelfTrainingClassifier instead,
        # by name.  The same check with string classes runs below.
        "check_classifiers_classes": "-1 marks unlabelled samples, not a class",
    },
}


def _expected_failures(estimator):
    return EXPECTED_FAILURES.get(type(estimator), {})


@parametrize_with_checks(
    [
        KNNLabelPropagation(),
        KNNLabelPropagation(mode="first"),
        KNNLabelPropagation(mode="first", order="index"),
        ClusterRefiner(),
        ClusterRefiner(DBSCAN(eps=0.8)),
    ],
    expected_failed_checks=_expected_failures,
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def test_docstring_examples_run():
    finder = doctest.DocTestFinder()
    tests = [t for module in (_label_propagation, _cluster_refiner)
             for t in finder.find(module) if t.examples]
    assert {t.name for t in tests} >= {
        "korlith.estimators._label_propagation.KNNLabelPropagation",
        "korlith.estimators._cluster_refiner.ClusterRefiner",
    }
    runner = doctest.DocTestRunner()
    for test in tests:
        runner.run(test)
    assert runner.failures == 0


def test_package_exports_the_estimators_lazily():
    for name in estimators.__all__:
        assert getattr(korlith, name) is getattr(estimators, name)
        assert name in dir(korlith)


# ------------------------------------------------------------------ data


@pytest.fixture(scope="module")
def blobs():
    X, y = make_blobs(n_samples=300, centers=4, cluster_std=1.5, random_state=3)
    return X, y


def _hide(y, share, seed):
    """`y` with all but `share` of the labels replaced by -1 (at least one per class)."""
    rng = np.random.default_rng(seed)
    keep = rng.random(y.size) < share
    for c in np.unique(y):
        keep[np.flatnonzero(y == c)[0]] = True
    return np.where(keep, y, -1)


# ---------------------------------------------------- KNNLabelPropagation


@pytest.mark.parametrize(
    "k, max_iter, tol",
    [(1, 50000, 1e-3), (5, 50000, 1e-3), (10, 50000, 1e-3),
     (4, 0, 1e-3), (4, 1, 1e-3), (4, 3, 0.0), (4, 50000, 10.0)],
)
def test_index_order_propagates_over_the_knn_graph(blobs, k, max_iter, tol):
    X, y = blobs
    partial = _hide(y, 0.05, seed=k)
    model = KNNLabelPropagation(
        n_neighbors=k, mode="first", order="index", max_iter=max_iter, tol=tol
    ).fit(X, partial)

    connections, weights = knn_graph(X, k)
    expected = propagate_labels(
        connections, partial, weights, max_iterations=max_iter, tolerance=tol
    )
    reached = expected != -1
    np.testing.assert_array_equal(model.transduction_[reached], expected[reached])
    np.testing.assert_array_equal(model.unreached_, ~reached)
    np.testing.assert_array_equal(model.classes_, np.unique(y))


def _nearest_first(X, labels, k, max_iter=50000, tol=1e-3):
    """The propagation with the nodes visited by graph distance from the
    labelled ones, built here from korlith.api and SciPy alone."""
    from scipy.sparse import csr_array
    from scipy.sparse.csgraph import dijkstra

    connections, weights = knn_graph(X, k)
    n = len(labels)
    rows = [connections.to_numpy(i) for i in range(n)]
    dist = [weights.to_numpy(i) for i in range(n)]
    indptr = np.cumsum([0] + [r.size for r in rows])
    graph = csr_array((np.concatenate(dist), np.concatenate(rows), indptr), shape=(n, n))
    hops = dijkstra(graph, indices=np.flatnonzero(labels != -1), min_only=True)
    visit = sorted(range(n), key=lambda i: (hops[i], i))
    position = np.argsort(visit)
    permuted = graph[visit][:, visit]
    permuted.sort_indices()
    found = propagate_labels(permuted, labels[visit], max_iterations=max_iter, tolerance=tol)
    return found[position]


@pytest.mark.parametrize("k, share", [(1, 0.05), (5, 0.02), (10, 0.05), (10, 0.3)])
def test_nearest_order_visits_by_graph_distance(blobs, k, share):
    X, y = blobs
    partial = _hide(y, share, seed=k)
    model = KNNLabelPropagation(n_neighbors=k, mode="first").fit(X, partial)
    expected = _nearest_first(X, partial, k)
    reached = expected != -1
    np.testing.assert_array_equal(model.transduction_[reached], expected[reached])
    np.testing.assert_array_equal(model.unreached_, ~reached)
    # Every sample a label reaches is labelled in the first sweep.
    once = _nearest_first(X, partial, k, max_iter=1)
    np.testing.assert_array_equal(once, expected)


def test_nearest_order_does_not_depend_on_the_row_order():
    # Continuous data: no two distances tie, so any row order gives the same
    # graph distances and the same visits.
    X, y = make_blobs(n_samples=400, centers=5, cluster_std=2.5, random_state=1)
    partial = _hide(y, 0.03, seed=1)
    rng = np.random.default_rng(0)
    results = {"nearest": set(), "index": set()}
    for _ in range(4):
        perm = rng.permutation(y.size)
        back = np.argsort(perm)
        for order in results:
            model = KNNLabelPropagation(n_neighbors=6, mode="first", order=order)
            model.fit(X[perm], partial[perm])
            results[order].add(tuple(model.transduction_[back]))
    assert len(results["nearest"]) == 1
    # The data are ones on which the row order matters otherwise.
    assert len(results["index"]) > 1


# A chain 0 - 1 - ... - 5 labelled at its far end, 1-NN graph.
CHAIN = np.arange(6.0)[:, None]


@pytest.mark.parametrize(
    "order, max_iter, tol, labels, n_iter, warns",
    [
        # The example: one sweep in row order labels node 4 only.
        ("index", 1, 1e-3, [-1] * 5 + [0], 1, True),
        # Row order: a sweep per node, then one that changes nothing.
        ("index", 50000, 1e-3, [-1] * 5 + [0], 6, False),
        ("index", 3, 1e-3, [-1] * 5 + [0], 3, True),
        # Nearest first: one sweep labels all, the next finds nothing to do.
        ("nearest", 50000, 1e-3, [-1] * 5 + [0], 2, False),
        # ... but one sweep alone has not settled: its pulls still changed,
        # so max_iter cut the propagation short, as LabelSpreading would say.
        ("nearest", 1, 1e-3, [-1] * 5 + [0], 1, True),
        # The first sweep's pulls (1.0) stay below the tolerance.
        ("nearest", 50000, 10.0, [-1] * 5 + [0], 1, False),
        ("index", 50000, 10.0, [-1] * 5 + [0], 1, False),
        # Nothing to label: one empty sweep.
        ("nearest", 50000, 1e-3, [0, 1, 0, 1, 0, 1], 1, False),
        ("index", 0, 1e-3, [-1] * 5 + [0], 0, False),
    ],
)
def test_n_iter_counts_the_sweeps(order, max_iter, tol, labels, n_iter, warns):
    model = KNNLabelPropagation(n_neighbors=1, order=order, max_iter=max_iter, tol=tol)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(CHAIN, labels)
    assert model.n_iter_ == n_iter
    convergence = [w for w in caught if issubclass(w.category, ConvergenceWarning)]
    assert len(convergence) == warns
    if warns:
        assert f"max_iter={max_iter}" in str(convergence[0].message)


def test_unreached_samples_get_the_vote_of_the_reached_ones():
    # Two groups far apart, labels only in the first: the second group is a
    # component of its own that propagation never reaches.
    X, _ = make_blobs(
        n_samples=[40, 25], centers=[[0, 0], [50, 50]], shuffle=False, random_state=0
    )
    y = np.full(65, -1)
    y[[0, 5, 10]] = [3, 7, 3]
    model = KNNLabelPropagation(n_neighbors=5).fit(X, y)

    assert model.unreached_.sum() == 25
    assert not model.unreached_[:40].any()
    reached = ~model.unreached_
    # A model fitted on the reached samples alone, all labelled, predicts
    # what the unreached ones were given.
    only_reached = KNNLabelPropagation(n_neighbors=5).fit(X[reached], model.transduction_[reached])
    np.testing.assert_array_equal(
        model.transduction_[model.unreached_], only_reached.predict(X[model.unreached_])
    )


# One query at the origin; (training points, their labels, the winner, its
# probability with k = len(points)).
PREDICT_CASES = {
    # Pull 1/2**2 = 1/4 each side: the nearer label is met first and wins.
    "equal sums, nearer label met first": (
        [[2, 0], [4, 0], [0, 4], [-4, 0], [0, -4]], [0, 1, 1, 1, 1], 0, 0.5),
    "equal sums, the other way round": (
        [[1, 0], [0, 2], [2, 0], [-2, 0], [0, -2]], [1, 0, 0, 0, 0], 1, 0.5),
    "pull beats count": ([[1, 0], [2, 0], [0, 2], [-2, 0]], [5, 6, 6, 6], 5, 1.0 / 1.75),
    "a training point at distance 0 wins": (
        [[0, 0], [1e-3, 0], [0, 1e-3], [-1e-3, 0]], [2, 1, 1, 1], 2, 1.0),
}


@pytest.mark.parametrize("case", sorted(PREDICT_CASES))
def test_predict_follows_the_propagation_rule(case):
    points, labels, winner, share = PREDICT_CASES[case]
    points = np.asarray(points, dtype=np.float64)
    model = KNNLabelPropagation(n_neighbors=len(points), mode="first").fit(points, labels)
    assert model.predict([[0.0, 0.0]]).tolist() == [winner]
    proba = model.predict_proba([[0.0, 0.0]])
    column = model.classes_.tolist().index(winner)
    assert proba[0, column] == pytest.approx(share)
    assert proba.sum() == pytest.approx(1.0)


def test_predict_proba_is_normalised_pull(blobs):
    X, y = blobs
    model = KNNLabelPropagation(n_neighbors=7, mode="first").fit(X, _hide(y, 0.2, seed=0))
    queries = X[:50] + 0.25
    proba = model.predict_proba(queries)
    dist, ind = NearestNeighbors(n_neighbors=7).fit(X).kneighbors(queries)
    pull = 1.0 / dist.astype(np.float32).astype(np.float64) ** 2
    codes = np.searchsorted(model.classes_, model.transduction_)[ind]
    expected = np.stack([(pull * (codes == c)).sum(axis=1) for c in range(4)], axis=1)
    np.testing.assert_allclose(proba, expected / expected.sum(axis=1, keepdims=True))
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(queries))


def test_predict_is_one_sweep_of_the_propagation():
    # Points and queries on a coarse grid: many equal distances, so the
    # order in which equal sums are met decides.
    rng = np.random.default_rng(7)
    X = rng.integers(0, 6, size=(120, 2)).astype(np.float64)
    y = rng.integers(0, 4, size=120)
    queries = rng.integers(-1, 7, size=(300, 2)).astype(np.float64)
    k = 6
    model = KNNLabelPropagation(n_neighbors=k, mode="first").fit(X, y)

    # Every query a node of its own, linked to its neighbours in the order
    # the search returns them, all of them labelled.
    dist, ind = NearestNeighbors(n_neighbors=k).fit(X).kneighbors(queries)
    indptr = np.concatenate([np.zeros(120, dtype=np.int64), np.arange(0, 300 * k + 1, k)])
    connections = GraphWrapper(indptr, ind.ravel().astype(np.int64))
    weights = GraphWrapper(indptr, dist.ravel().astype(np.float32))
    start = np.concatenate([y, np.full(300, -1)])
    expected = propagate_labels(connections, start, weights, max_iterations=1)[120:]
    np.testing.assert_array_equal(model.predict(queries), expected)


@pytest.mark.parametrize(
    "y, transduction",
    [
        (np.array(["b", "a", "b", "a", "c", "c"]), ["b", "a", "b", "a", "c", "c"]),
        (np.array(["b", -1, "b", "a", -1, "a"], dtype=object), ["b", "b", "b", "a", "a", "a"]),
        (np.array([4.0, -1.0, 4.0, 2.0, -1.0, 2.0]), [4.0, 4.0, 4.0, 2.0, 2.0, 2.0]),
        (np.array([-3, -1, -3, 9, -1, 9]), [-3, -3, -3, 9, 9, 9]),
    ],
)
def test_classes_come_from_the_labelled_samples(y, transduction):
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    model = KNNLabelPropagation(n_neighbors=2).fit(X, y)
    assert model.classes_.tolist() == sorted(set(transduction))
    assert model.transduction_.tolist() == transduction
    assert model.transduction_.dtype == model.classes_.dtype
    assert model.predict(X).tolist() == transduction


@pytest.mark.parametrize(
    "y, match",
    [
        (["small", -1, -1, "large", -1, -1], r"holds the string '-1'.*dtype=object"),
        (np.array([0, None, 1, -1, -1, 1], dtype=object), r"y holds the missing value None at sample 1"),
    ],
)
def test_unusable_targets_are_refused(y, match):
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    with pytest.raises(ValueError, match=match):
        KNNLabelPropagation(n_neighbors=2).fit(X, y)


def test_all_unlabelled_is_refused():
    with pytest.raises(ValueError, match="at least one labelled sample, got 4 samples"):
        KNNLabelPropagation().fit(np.zeros((4, 2)), [-1, -1, -1, -1])


def test_more_neighbours_than_samples_uses_all_of_them():
    X = np.array([[0.0], [1.0], [3.0]])
    model = KNNLabelPropagation(n_neighbors=10).fit(X, [0, -1, 1])
    assert model.transduction_.tolist() == [0, 0, 1]
    assert model.predict_proba([[2.0]]).shape == (1, 2)


def test_n_jobs_changes_nothing(blobs):
    X, y = blobs
    partial = _hide(y, 0.1, seed=4)
    one = KNNLabelPropagation(n_jobs=None).fit(X, partial)
    two = KNNLabelPropagation(n_jobs=2).fit(X, partial)
    np.testing.assert_array_equal(one.transduction_, two.transduction_)
    np.testing.assert_array_equal(one.predict_proba(X), two.predict_proba(X))


def test_sparse_input_gives_the_dense_result(blobs):
    from scipy import sparse

    X, y = blobs
    partial = _hide(y, 0.1, seed=5)
    dense = KNNLabelPropagation().fit(X, partial)
    sparse_fit = KNNLabelPropagation().fit(sparse.csr_array(X), partial)
    np.testing.assert_array_equal(dense.transduction_, sparse_fit.transduction_)
    np.testing.assert_array_equal(dense.predict(X), sparse_fit.predict(sparse.csc_array(X)))
    # A tree built on dense samples, asked about sparse ones.
    np.testing.assert_array_equal(dense.predict(X), dense.predict(sparse.csr_array(X)))
    np.testing.assert_array_equal(dense.predict_proba(X), dense.predict_proba(sparse.csr_array(X)))


@pytest.mark.parametrize("order", ["nearest", "index"])
def test_a_precomputed_graph_gives_the_search_result(blobs, order):
    from sklearn.metrics import pairwise_distances

    X, y = blobs
    partial = _hide(y, 0.05, seed=6)
    queries = X[::7] + 0.3
    plain = KNNLabelPropagation(n_neighbors=6, order=order).fit(X, partial)
    pipe = make_pipeline(
        KNeighborsTransformer(n_neighbors=6, mode="distance"),
        KNNLabelPropagation(n_neighbors=6, order=order, metric="precomputed"),
    ).fit(X, partial)
    np.testing.assert_array_equal(pipe[-1].transduction_, plain.transduction_)
    np.testing.assert_array_equal(pipe.predict(queries), plain.predict(queries))
    np.testing.assert_allclose(pipe.predict_proba(queries), plain.predict_proba(queries))
    # A dense matrix of all distances works as well.
    dense = KNNLabelPropagation(n_neighbors=6, order=order, metric="precomputed")
    dense.fit(pairwise_distances(X), partial)
    np.testing.assert_array_equal(dense.transduction_, plain.transduction_)
    np.testing.assert_array_equal(
        dense.predict(pairwise_distances(queries, X)), plain.predict(queries)
    )


def test_a_precomputed_graph_that_reaches_nothing_still_labels_everything():
    from scipy import sparse

    # Two separate pairs, labels in the first only: the second pair has no
    # stored distance to any reached sample.
    graph = sparse.csr_array(np.array(
        [[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 2], [0, 0, 2, 0]], dtype=np.float64
    ))
    model = KNNLabelPropagation(n_neighbors=1, metric="precomputed").fit(graph, [5, -1, -1, -1])
    assert model.transduction_.tolist() == [5, 5, 5, 5]
    assert model.unreached_.tolist() == [False, False, True, True]
    with pytest.raises(ValueError, match="row 1 stores none"):
        model.predict(sparse.csr_array(np.array([[0, 3.0, 0, 0], [0, 0, 0, 0]])))


@pytest.mark.parametrize(
    "params, X, match",
    [
        ({"metric": "precomputed"}, -np.ones((3, 3)), "negative value -1.0"),
        ({"neighbors": "approximate", "metric": "precomputed"}, np.zeros((3, 3)),
         "metric='precomputed' already gives the neighbours"),
        ({"neighbors": "approximate", "metric": "manhattan"}, np.zeros((3, 3)),
         "Euclidean distances only, got metric='manhattan'"),
    ],
)
def test_unusable_neighbour_options_are_refused(params, X, match):
    with pytest.raises(ValueError, match=match):
        KNNLabelPropagation(n_neighbors=1, **params).fit(X, [0, -1, 1])


def test_approximate_neighbours_agree_with_the_exact_ones():
    from scipy import sparse

    X, y = make_blobs(n_samples=6000, n_features=8, centers=6, cluster_std=3.0, random_state=2)
    partial = _hide(y, 0.02, seed=2)
    exact = KNNLabelPropagation().fit(X, partial)
    approximate = KNNLabelPropagation(neighbors="approximate").fit(X, partial)
    hidden = partial == -1
    accuracy = [(m.transduction_[hidden] == y[hidden]).mean() for m in (exact, approximate)]
    assert abs(accuracy[0] - accuracy[1]) < 0.01
    assert (approximate.transduction_ == exact.transduction_).mean() > 0.98
    queries = X[:300] + 0.5
    assert (approximate.predict(queries) == exact.predict(queries)).mean() > 0.97
    np.testing.assert_array_equal(
        approximate.predict(queries), approximate.predict(sparse.csr_array(queries))
    )
    restored = pickle.loads(pickle.dumps(approximate))
    np.testing.assert_array_equal(restored.predict(queries), approximate.predict(queries))
    with pytest.raises(ValueError, match="takes dense X"):
        KNNLabelPropagation(neighbors="approximate").fit(sparse.csr_array(X), partial)


# ---------------------------------------------------------- ClusterRefiner


@pytest.mark.parametrize(
    "estimator, params",
    [
        (None, {}),
        (HDBSCAN(min_cluster_size=10), {"threshold": 2}),
        (DBSCAN(eps=1.0, min_samples=8), {"metric": "minkowski", "p": 1}),
        (OPTICS(min_samples=10), {"metric": "chebyshev"}),
    ],
)
def test_labels_are_the_refined_labels_of_the_clusterer(blobs, estimator, params):
    X, _ = blobs
    refiner = ClusterRefiner(estimator, **params).fit(X)
    inner = (HDBSCAN() if estimator is None else clone(estimator)).fit(X)
    np.testing.assert_array_equal(refiner.estimator_.labels_, inner.labels_)
    expected = refine_clusters(X, inner.labels_, **params)
    np.testing.assert_array_equal(refiner.labels_, expected)
    np.testing.assert_array_equal(refiner.fit_predict(X), expected)

    np.testing.assert_array_equal(refiner.center_labels_, np.unique(expected[expected != -1]))
    for label, center in zip(refiner.center_labels_, refiner.cluster_centers_, strict=True):
        np.testing.assert_allclose(center, X[expected == label].mean(axis=0))


def test_the_given_estimator_is_cloned_not_fitted(blobs):
    inner = DBSCAN(eps=1.0)
    refiner = ClusterRefiner(inner).fit(blobs[0])
    assert refiner.estimator_ is not inner
    assert not hasattr(inner, "labels_")


def test_predict_takes_the_nearest_centroid(blobs):
    X, _ = blobs
    refiner = ClusterRefiner(HDBSCAN(min_cluster_size=10), threshold=1).fit(X)
    queries = np.random.default_rng(0).uniform(X.min(), X.max(), size=(200, 2))
    dist = np.linalg.norm(queries[:, None, :] - refiner.cluster_centers_[None], axis=2)
    np.testing.assert_array_equal(
        refiner.predict(queries), refiner.center_labels_[dist.argmin(axis=1)]
    )


class FixedLabels(ClusterMixin, BaseEstimator):
    """A clusterer that 'finds' the labels it was given."""

    def __init__(self, labels=None):
        self.labels = labels

    def fit(self, X, y=None):
        if self.labels is not None:
            self.labels_ = np.asarray(self.labels)
        return self


# Clusters 4 and 9 with centroids (0, 0) and (2, 1).
TWO_CLUSTERS = np.array([[0.0, 1.0], [0.0, -1.0], [2.0, 2.0], [2.0, 0.0]])


@pytest.mark.parametrize(
    "params, query, label",
    [
        ({}, [0.0, 2.5], 4),  # 2.5 from both: the smaller label
        ({}, [1.9, 0.5], 9),
        # Manhattan and Chebyshev disagree on this point.
        ({"p": 1}, [0.0, 2.5], 4),
        ({"metric": "manhattan"}, [0.0, 2.5], 4),
        ({"metric": "chebyshev"}, [0.0, 2.5], 9),
    ],
)
def test_predict_uses_the_metric_and_the_tie_rule(params, query, label):
    refiner = ClusterRefiner(FixedLabels([4, 4, 9, 9]), **params).fit(TWO_CLUSTERS)
    assert refiner.predict([query]).tolist() == [label]


def test_predict_takes_a_cluster_also_where_distances_overflow():
    X = np.array([[0.0], [1.0], [10.0], [11.0]])
    refiner = ClusterRefiner(DBSCAN(eps=1.1, min_samples=2)).fit(X)
    # Infinitely far from both centroids: the first, as argmin has it.
    assert refiner.predict([[1e300], [-1e300], [5.5]]).tolist() == [0, 0, 0]


@pytest.mark.parametrize("metric", ["minkowski", "manhattan", "chebyshev"])
def test_predict_in_chunks_is_the_argmin_of_all_distances(monkeypatch, metric):
    from sklearn.metrics import DistanceMetric

    # Integer points: many queries lie at equal distance from two centroids.
    rng = np.random.default_rng(3)
    X = rng.integers(0, 9, size=(400, 3)).astype(np.float64)
    labels = rng.integers(0, 40, size=400)
    refiner = ClusterRefiner(FixedLabels(labels), metric=metric).fit(X)
    queries = rng.integers(-2, 11, size=(3000, 3)).astype(np.float64)
    dist = DistanceMetric.get_metric(metric).pairwise(queries, refiner.cluster_centers_)
    expected = refiner.center_labels_[dist.argmin(axis=1)]
    monkeypatch.setattr(_chunking, "_CHUNK_ENTRIES", 500)
    np.testing.assert_array_equal(refiner.predict(queries), expected)


class MustNotFit(ClusterMixin, BaseEstimator):
    def fit(self, X, y=None):
        raise AssertionError("the clusterer ran before the metric was checked")


@pytest.mark.parametrize(
    "metric, metric_params, match",
    [
        ("nonsense", None, r"metric='nonsense' .* is not usable"),
        ("seuclidean", None, r"needs metric_params=\{'V'"),
        ("mahalanobis", None, r"needs metric_params=\{'VI'"),
        ("seuclidean", {"V": [1.0, 2.0, 3.0]}, r"one value per feature \(2\)"),
        ("seuclidean", {"V": [1.0, 0.0]}, r"must be positive"),
        ("mahalanobis", {"VI": [[1.0, 2.0], [2.0, 1.0]]}, r"symmetric positive definite"),
        ("chebyshev", {"w": [1.0, 1.0]}, r"is not usable"),
    ],
)
def test_the_metric_is_checked_before_the_clusterer_runs(metric, metric_params, match):
    refiner = ClusterRefiner(MustNotFit(), metric=metric, metric_params=metric_params)
    with pytest.raises(ValueError, match=match):
        refiner.fit(TWO_CLUSTERS)


@pytest.mark.parametrize(
    "metric, metric_params, mapped",
    [
        ("seuclidean", {"V": [4.0, 0.25]}, lambda X: X / [2.0, 0.5]),
        ("mahalanobis", {"VI": [[2.0, 0.5], [0.5, 1.0]]},
         lambda X: X @ np.linalg.cholesky([[2.0, 0.5], [0.5, 1.0]])),
        ("minkowski", {"w": [9.0, 1.0]}, lambda X: X * [3.0, 1.0]),
    ],
)
def test_metric_params_reach_the_distances(blobs, metric, metric_params, mapped):
    from sklearn.metrics import DistanceMetric

    X, _ = blobs
    found = DBSCAN(eps=0.9, min_samples=6).fit(X).labels_
    refiner = ClusterRefiner(FixedLabels(found), metric=metric, metric_params=metric_params)
    refiner.fit(X)
    assert (found == -1).any()
    np.testing.assert_array_equal(refiner.labels_, refine_clusters(mapped(X), found))
    queries = np.random.default_rng(1).uniform(X.min(), X.max(), size=(500, 2))
    arrays = {name: np.asarray(value) for name, value in metric_params.items()}
    dist = DistanceMetric.get_metric(metric, **arrays).pairwise(
        queries, refiner.cluster_centers_
    )
    np.testing.assert_array_equal(
        refiner.predict(queries), refiner.center_labels_[dist.argmin(axis=1)]
    )


@pytest.mark.parametrize("threshold", [-1, 2])
def test_sparse_input_gives_the_dense_refinement(blobs, threshold):
    from scipy import sparse

    X, _ = blobs
    X = np.where(np.abs(X) < 2.0, 0.0, X)  # some stored zeros gone
    inner = HDBSCAN(min_cluster_size=8)
    dense = ClusterRefiner(inner, threshold=threshold).fit(X)
    sparse_fit = ClusterRefiner(inner, threshold=threshold).fit(sparse.csr_array(X))
    assert (dense.estimator_.labels_ == -1).any()
    np.testing.assert_array_equal(sparse_fit.labels_, dense.labels_)
    np.testing.assert_allclose(sparse_fit.cluster_centers_, dense.cluster_centers_)
    queries = X[::3] + 0.1
    np.testing.assert_array_equal(
        sparse_fit.predict(sparse.csr_array(queries)), dense.predict(queries)
    )


def test_a_fit_without_clusters_predicts_noise():
    refiner = ClusterRefiner(FixedLabels([-1, -1, -1, -1])).fit(TWO_CLUSTERS)
    assert refiner.labels_.tolist() == [-1] * 4
    assert refiner.cluster_centers_.shape == (0, 2)
    assert refiner.predict(TWO_CLUSTERS).tolist() == [-1] * 4


@pytest.mark.parametrize(
    "labels, error, match",
    [
        ([0, 0, 2**40, 2**40], ValueError, r"must fit in 32 bits, got the label 1099511627776"),
        ([0, 0, -(2**31) - 1, 1], ValueError, r"must fit in 32 bits, got the label -2147483649"),
        ([0.0, 0.0, 1.0, 1.0], TypeError, r"labels_ of FixedLabels\(.*\) must be integers"),
        ([0, 1], ValueError, r"one label per sample \(4\), got shape \(2,\)"),
        (None, TypeError, r"estimator must set labels_ when fitted.*has no labels_"),
    ],
)
def test_unusable_labels_of_the_clusterer_are_refused(labels, error, match):
    with pytest.raises(error, match=match):
        ClusterRefiner(FixedLabels(labels)).fit(TWO_CLUSTERS)


# ---------------------------------------------- inside scikit-learn's tools


def _labelled_accuracy(estimator, X, y):
    """Accuracy on the samples whose label is known."""
    known = y != -1
    return accuracy_score(y[known], estimator.predict(X[known]))


@pytest.fixture(scope="module")
def iris_partial():
    X, y = load_iris(return_X_y=True)
    return X, _hide(y, 0.3, seed=0), y


def test_classifier_in_a_pipeline_and_grid_search(iris_partial):
    X, partial, y = iris_partial
    pipe = make_pipeline(StandardScaler(), KNNLabelPropagation())
    pipe.fit(X, partial)
    by_hand = KNNLabelPropagation().fit(StandardScaler().fit_transform(X), partial)
    np.testing.assert_array_equal(pipe[-1].transduction_, by_hand.transduction_)
    assert pipe.score(X, y) > 0.8

    search = GridSearchCV(
        pipe,
        {"knnlabelpropagation__n_neighbors": [3, 10]},
        scoring=_labelled_accuracy,
        cv=KFold(3, shuffle=True, random_state=0),
    ).fit(X, partial)
    assert search.best_params_["knnlabelpropagation__n_neighbors"] in (3, 10)
    assert search.best_score_ > 0.8


def test_refiner_in_a_pipeline_and_grid_search(blobs):
    X, y = blobs
    pipe = make_pipeline(StandardScaler(), ClusterRefiner(HDBSCAN(min_cluster_size=5)))
    labels = pipe.fit_predict(X)
    by_hand = ClusterRefiner(HDBSCAN(min_cluster_size=5)).fit(StandardScaler().fit_transform(X))
    np.testing.assert_array_equal(labels, by_hand.labels_)

    search = GridSearchCV(
        pipe,
        {"clusterrefiner__estimator__min_cluster_size": [5, 40],
         "clusterrefiner__threshold": [-1, 2]},
        scoring=make_scorer(adjusted_rand_score),
        cv=KFold(3, shuffle=True, random_state=0),
    ).fit(X, y)
    assert search.best_score_ > 0.5
    assert len(search.cv_results_["params"]) == 4


@pytest.mark.parametrize(
    "estimator, new_params",
    [
        (KNNLabelPropagation(n_neighbors=4, tol=0.0), {"max_iter": 7, "n_jobs": 2}),
        (ClusterRefiner(DBSCAN(eps=2.0), min_cluster_size=5),
         {"estimator__eps": 0.5, "p": 1, "threshold": 1}),
    ],
)
def test_params_clone_and_pickle(blobs, estimator, new_params):
    X, y = blobs
    params = estimator.get_params()
    copy = clone(estimator)
    assert copy is not estimator and repr(copy.get_params()) == repr(params)

    copy.set_params(**new_params)
    for name, value in new_params.items():
        assert copy.get_params()[name] == value
    assert repr(estimator.get_params()) == repr(params)

    target = _hide(y, 0.2, seed=2) if isinstance(estimator, KNNLabelPropagation) else None
    fitted = clone(estimator).fit(X, target)
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.predict(X), fitted.predict(X))
    for name in ("labels_", "transduction_", "cluster_centers_", "unreached_"):
        if hasattr(fitted, name):
            np.testing.assert_array_equal(getattr(restored, name), getattr(fitted, name))

"""The refinement in memory, as korlith.refine_clusters and ClusterRefiner
run it: labels that do not depend on the scale of the points, the rule of
predict where every distance overflows, a threshold that leaves nothing,
min_cluster_size, the sparse tag and predict's thread control."""

import pickle

import numpy as np
import pytest
from scipy import sparse
from sklearn.cluster import DBSCAN, HDBSCAN, OPTICS
from sklearn.utils._param_validation import InvalidParameterError

import korlith
from korlith.algorithms.src.densegrp.binaries import cluster_refine as mod
from korlith.estimators import ClusterRefiner

from given_labels import GivenLabels as FixedLabels




# Clusters 1 and 2, a one-point cluster 0 that threshold 1 merges into 1,
# and two noise points.  Without the merge the noise point (6, 0) is
# nearest to cluster 0, with it to cluster 1; (16, 0) is nearest to 2.
POINTS = np.array([[0, 0], [1, 0], [20, 0], [21, 0], [6, 0], [9, 1], [16, 0]], float)
LABELS = np.array([1, 1, 2, 2, -1, 0, -1])
AT_UNIT_SCALE = {
    -1: [1, 1, 2, 2, 0, 0, 2],
    1: [1, 1, 2, 2, 1, 1, 2],
}

METRICS = [
    {},
    {"metric": "minkowski", "p": 1},
    {"metric": "minkowski", "p": 3},
    {"metric": "euclidean"},
    {"metric": "manhattan"},
    {"metric": "chebyshev"},
]


def refiner_labels(points, labels, **options):
    return ClusterRefiner(FixedLabels(labels), **options).fit(points).labels_


# 1e154 and up overflow Euclidean distances, 1e103 those of p = 3, 1e308
# the Manhattan sum of two features
@pytest.mark.parametrize("scale", [1e103, 1e160, 1e200, 1e300, 2.0**1019, 8e306])
@pytest.mark.parametrize("threshold", [-1, 1])
@pytest.mark.parametrize("options", METRICS, ids=lambda o: str(o) or "default")
@pytest.mark.parametrize("refine", [korlith.refine_clusters, refiner_labels],
                         ids=["refine_clusters", "ClusterRefiner"])
def test_same_labels_at_any_scale(refine, options, threshold, scale):
    want = korlith.refine_clusters(POINTS, LABELS, threshold=threshold, **options)
    assert want.tolist() == AT_UNIT_SCALE[threshold]
    got = refine(POINTS * scale, LABELS, threshold=threshold, **options)
    assert got.tolist() == want.tolist()


def test_the_overflowing_example_labels_its_noise_point():
    points = np.array([[0], [1], [2e200], [2.1e200], [0.6e200]])
    assert korlith.refine_clusters(points, [0, 0, 1, 1, -1]).tolist() == [0, 0, 1, 1, 0]


def test_labels_at_an_ordinary_scale_are_the_module_s(monkeypatch):
    rng = np.random.default_rng(5)
    points = rng.normal(scale=40, size=(3000, 4)).round()  # many equal distances
    labels = rng.integers(-1, 30, size=3000).astype(np.int32)
    for threshold in (-1, 0, 12, 29):
        want = mod.cluster_refine(points, labels, threshold=threshold)
        got = korlith.refine_clusters(points, labels, threshold=threshold)
        np.testing.assert_array_equal(got, want)


class Unmeasurable:
    """Every pair infinitely far apart, or at a NaN distance."""

    def __init__(self, value):
        self.value = value

    def get_metric(self, *args, **kwargs):
        return self

    def pairwise(self, X, Y):
        return np.full((len(X), len(Y)), self.value)


@pytest.mark.parametrize("value", [np.inf, np.nan])
@pytest.mark.parametrize("threshold, want", [(-1, [1, 1, 2, 2, 0, 0, 0]),
                                             (1, [1, 1, 2, 2, 1, 1, 1])])
def test_where_no_distance_is_finite_the_first_cluster_wins(monkeypatch, value, threshold, want):
    # predict's rule (argmin): of equal distances, infinite ones too, the
    # first; the merging cluster 0 joins 1, the first that stays.
    monkeypatch.setattr(mod, "DistanceMetric", Unmeasurable(value))
    assert korlith.refine_clusters(POINTS, LABELS, threshold=threshold).tolist() == want


# ------------------------------------------------ no cluster left: refused


@pytest.mark.parametrize(
    "refine",
    [
        lambda t: korlith.refine_clusters(POINTS, LABELS, threshold=t),
        lambda t: ClusterRefiner(FixedLabels(LABELS), threshold=t).fit(POINTS),
    ],
    ids=["refine_clusters", "ClusterRefiner"],
)
def test_a_threshold_above_every_label_is_refused(refine):
    with pytest.raises(ValueError, match=r"threshold=3 would leave no cluster.*largest is 2"):
        refine(3)
    refine(2)  # cluster 2 stays


def test_a_threshold_with_no_cluster_at_all_is_no_error():
    assert korlith.refine_clusters(POINTS[:2], [-1, -1], threshold=5).tolist() == [-1, -1]


# ------------------------------------------------------- min_cluster_size


def numpy_rule(X, labels, m, threshold=-1):
    """Clusters of fewer than m points (or labelled below threshold) join
    the remaining cluster with the nearest centroid, then every noise point
    the nearest centroid; Euclidean, first of equal distances."""
    labels = np.asarray(labels).copy()
    keys, sizes = np.unique(labels[labels != -1], return_counts=True)
    centroids = np.array([X[labels == k].mean(axis=0) for k in keys])
    stays = (sizes >= m) & (keys >= threshold)
    for k, c in zip(keys[~stays], centroids[~stays], strict=True):
        nearest = np.linalg.norm(centroids[stays] - c, axis=1).argmin()
        labels[labels == k] = keys[stays][nearest]
    keys = np.unique(labels[labels != -1])
    centroids = np.array([X[labels == k].mean(axis=0) for k in keys])
    noise = labels == -1
    dist = np.linalg.norm(X[noise][:, None, :] - centroids[None], axis=2)
    labels[noise] = keys[dist.argmin(axis=1)]
    return labels


@pytest.fixture(scope="module")
def uneven_clusters():
    """Clusters of 2 to 120 points, numbered in no order of size, with
    labels far apart and negative ones, and noise."""
    rng = np.random.default_rng(11)
    sizes = rng.permutation([2, 3, 5, 8, 13, 21, 34, 55, 89, 120])
    names = rng.permutation([-7, 0, 3, 4, 10, 99, 1000, 2**20, 2**31 - 1, -(2**31)])
    centres = rng.uniform(-50, 50, size=(sizes.size, 3))
    X = np.concatenate([c + rng.normal(size=(s, 3)) for c, s in zip(centres, sizes, strict=True)])
    labels = np.repeat(names, sizes).astype(np.int64)
    labels[rng.random(labels.size) < 0.1] = -1
    return X, labels


@pytest.mark.parametrize("m, threshold", [(1, -1), (6, -1), (30, -1), (100, -1), (14, 5)])
def test_min_cluster_size_follows_the_numpy_rule(uneven_clusters, m, threshold):
    X, labels = uneven_clusters
    got = ClusterRefiner(FixedLabels(labels), min_cluster_size=m, threshold=threshold).fit(X)
    want = numpy_rule(X, labels, m, threshold)
    np.testing.assert_array_equal(got.labels_, want)
    assert not (got.labels_ == -1).any()
    kept = np.unique(want)
    np.testing.assert_array_equal(got.center_labels_, kept)
    assert all((got.labels_ == k).sum() >= m for k in kept)


def test_min_cluster_size_on_sparse_input_is_the_dense_result(uneven_clusters):
    X, labels = uneven_clusters
    dense = ClusterRefiner(FixedLabels(labels), min_cluster_size=20).fit(X)
    csr = ClusterRefiner(FixedLabels(labels), min_cluster_size=20).fit(sparse.csr_array(X))
    np.testing.assert_array_equal(csr.labels_, dense.labels_)


def test_min_cluster_size_merges_small_density_clusters():
    rng = np.random.default_rng(2)
    X = np.concatenate([rng.normal(c, 0.3, size=(n, 2))
                        for c, n in [((0, 0), 150), ((8, 0), 120), ((4, 6), 6), ((9, 9), 5)]])
    inner = HDBSCAN(min_cluster_size=4)
    found = inner.fit(X).labels_
    refined = ClusterRefiner(inner, min_cluster_size=10).fit(X).labels_
    assert len(np.unique(found[found != -1])) == 4
    assert np.unique(refined).size == 2
    np.testing.assert_array_equal(refined, numpy_rule(X, found, 10))


def test_a_min_cluster_size_no_cluster_reaches_is_refused():
    with pytest.raises(ValueError, match=r"min_cluster_size=3 would leave no cluster.* 2 points"):
        ClusterRefiner(FixedLabels(LABELS), min_cluster_size=3).fit(POINTS)


@pytest.mark.parametrize("value", [0, -2, 1.5, "3"])
def test_min_cluster_size_is_checked_as_scikit_learn_checks(value):
    with pytest.raises(InvalidParameterError, match="'min_cluster_size' parameter"):
        ClusterRefiner(FixedLabels(LABELS), min_cluster_size=value).fit(POINTS)


# ------------------------------------------------------------ sparse tag


@pytest.mark.parametrize("estimator, takes_sparse", [(None, True), (DBSCAN(), True),
                                                     (OPTICS(min_samples=2), False)])
def test_the_sparse_tag_is_the_clusterer_s(estimator, takes_sparse):
    from sklearn.utils import get_tags

    refiner = ClusterRefiner(estimator)
    assert get_tags(refiner).input_tags.sparse is takes_sparse
    csr = sparse.csr_array(POINTS)
    if takes_sparse:
        refiner.fit(csr)
    else:
        with pytest.raises(TypeError, match="Sparse data was passed"):
            refiner.fit(csr)


# ------------------------------------------------------- thread control


def test_predict_finds_the_thread_pools_once_per_fit(monkeypatch):
    import threadpoolctl

    made = []
    real = threadpoolctl.ThreadpoolController

    def counting():
        made.append(1)
        return real()

    monkeypatch.setattr(threadpoolctl, "ThreadpoolController", counting)
    refiner = ClusterRefiner(FixedLabels(LABELS)).fit(POINTS)
    for _ in range(3):
        refiner.predict(POINTS[:1])
    assert len(made) == 1
    restored = pickle.loads(pickle.dumps(refiner))
    np.testing.assert_array_equal(restored.predict(POINTS), refiner.predict(POINTS))

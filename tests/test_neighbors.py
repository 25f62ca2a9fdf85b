"""The neighbour search behind KNNLabelPropagation: the native k-NN graph and
its walk for new points, the symmetric graph, and the inputs the search takes."""

import numpy as np
import pytest
from scipy import sparse
from sklearn.datasets import make_blobs
from sklearn.metrics.pairwise import nan_euclidean_distances
from sklearn.neighbors import NearestNeighbors
from sklearn.utils import get_tags

from korlith import KNNLabelPropagation
from korlith._kernels import knn_graph, knn_search, symmetric_rows
from korlith.graphs import symmetric_neighbour_rows


def _blobs(n, d, seed=0, std=1.0):
    X, y, centres = make_blobs(n_samples=n, n_features=d, centers=5, cluster_std=std,
                               random_state=seed, return_centers=True)
    return X.astype(np.float32), y, centres


def _recall(found, truth):
    return np.mean([np.intersect1d(a[a >= 0], b).size for a, b in zip(found, truth)]) / truth.shape[1]


@pytest.mark.parametrize("n, d, k", [(3000, 3, 5), (5000, 16, 10), (2000, 40, 15)])
def test_knn_graph_finds_the_nearest_other_points(n, d, k):
    X, _, _ = _blobs(n, d)
    ind, dist = knn_graph(X, k, n_jobs=2)
    assert ind.shape == dist.shape == (n, k)
    assert ind.dtype == np.int32 and dist.dtype == np.float32
    truth = NearestNeighbors(n_neighbors=k).fit(X).kneighbors(n_neighbors=k)[1]
    assert _recall(ind, truth) >= 0.97
    assert not (ind == np.arange(n)[:, None]).any()
    # Each distance is the true one, rows nearest first.
    true = np.linalg.norm(X[ind].astype(np.float64) - X[:, None, :], axis=2)
    np.testing.assert_allclose(dist, true, rtol=1e-4, atol=1e-4)
    assert (np.diff(dist, axis=1) >= 0).all()


def test_knn_graph_is_the_same_for_every_thread_count():
    # Two threads join their 10,000 points in two pieces each, mailing
    # offers across: the exchange is part of what must not show.
    X, _, _ = _blobs(20000, 8, seed=3)
    one = knn_graph(X, 10, n_jobs=1)
    for jobs in (2, 3, 8):
        many = knn_graph(X, 10, n_jobs=jobs)
        np.testing.assert_array_equal(one[0], many[0])
        np.testing.assert_array_equal(one[1], many[1])


def test_knn_graph_of_a_star_is_the_same_for_every_thread_count_and_part():
    # In 64 dimensions, unit vectors lie some 1.4 apart and 1 from the
    # origin: the centre is the nearest of every other point, and a
    # candidate of far more points than a sample holds.
    rng = np.random.default_rng(7)
    around = rng.standard_normal((3000, 64))
    around /= np.linalg.norm(around, axis=1, keepdims=True)
    X = np.vstack([np.zeros((1, 64)), around]).astype(np.float32)
    one = knn_graph(X, 10, n_jobs=1)
    assert (one[0][1:, 0] == 0).mean() > 0.95
    for jobs, part in ((3, None), (8, 997)):
        many = knn_graph(X, 10, n_jobs=jobs, **({} if part is None else {"_part": part}))
        np.testing.assert_array_equal(one[0], many[0])
        np.testing.assert_array_equal(one[1], many[1])


@pytest.mark.parametrize("part", [997, 4096])
def test_knn_graph_joined_in_parts_is_the_graph_joined_at_once(part):
    # Large inputs are sampled and joined a part at a time; small parts send
    # a small input that way.  A part joined early changes the lists a later
    # part samples from, which must not show in the graph.
    X, _, _ = _blobs(20000, 8, seed=3)
    whole = knn_graph(X, 10, n_jobs=1)
    for jobs in (1, 3, 8):
        parted = knn_graph(X, 10, n_jobs=jobs, _part=part)
        np.testing.assert_array_equal(whole[0], parted[0])
        np.testing.assert_array_equal(whole[1], parted[1])


def _squared_distances_by_lanes(X, ind):
    """Each row's squared distances to its neighbours in float32, summed the
    way the kernels sum them: four sums over the dimensions 0, 1, 2, 3 mod 4,
    the last d % 4 added to the first, then (s0 + s1) + (s2 + s3)."""
    diff = X[:, None, :] - X[ind]
    square = diff * diff
    d = X.shape[1]
    lanes = [np.zeros(ind.shape, dtype=np.float32) for _ in range(4)]
    for j in range(d):
        lanes[j % 4 if j < d - d % 4 else 0] += square[..., j]
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3])


@pytest.mark.parametrize("n, d, k, decimals", [(3000, 3, 5, None), (3000, 7, 10, None), (4000, 16, 10, None),
                                               (2000, 21, 15, None), (3000, 12, 10, 0)])
def test_knn_graph_distances_are_the_same_bytes_on_every_path(n, d, k, decimals):
    # Lists find duplicates, and the search ranks like the graph, by the
    # bytes of a distance: the wide lanes (where the machine has AVX2), the
    # portable ones and the plain sum must all round alike.  The trees'
    # splits take the same two paths, and one point on the other side of a
    # plane would change the graph.  The joins gather their points and pick
    # their pairs eight at a time on the wide path; rounded points tie with
    # a list's worst and repeat, which the picks must treat as one at a time.
    X, _, _ = _blobs(n, d, seed=8)
    if decimals is not None:
        X = np.round(X, decimals)
    wide = knn_graph(X, k, n_jobs=3)
    portable = knn_graph(X, k, n_jobs=3, _portable=True)
    np.testing.assert_array_equal(wide[0], portable[0])
    for ind, dist in (wide, portable):
        assert (ind >= 0).all()
        want = np.sqrt(_squared_distances_by_lanes(X, ind))
        np.testing.assert_array_equal(dist.view(np.int32), want.view(np.int32))


def _rounded_twins(n, d, seed):
    X, _, _ = _blobs(n, d, seed=seed)
    return np.round(np.vstack([X, X[: n // 5]]), 1)


@pytest.mark.parametrize(
    "X, k",
    [
        # Ties in distance, and twins at distance zero.
        (_rounded_twins(3000, 4, seed=2), 10),
        # Lists of 21, a block of 24: the slots past the last stay empty.
        (_rounded_twins(2000, 5, seed=3), 15),
        # Fewer points than a list holds.
        (_blobs(12, 3, seed=1)[0], 10),
        # Squared distances past the largest float: every one ties at infinity.
        (_blobs(500, 3, seed=4)[0] * np.float32(1e21), 5),
    ],
)
def test_knn_graph_lists_come_out_the_same_from_the_wide_and_the_portable_joins(X, k):
    wide = knn_graph(X, k, n_jobs=2)
    portable = knn_graph(X, k, n_jobs=2, _portable=True)
    np.testing.assert_array_equal(wide[0], portable[0])
    np.testing.assert_array_equal(wide[1].view(np.int32), portable[1].view(np.int32))


@pytest.mark.parametrize("d", [8, 16])
def test_knn_graph_is_the_same_wherever_the_rows_start(d):
    # Rows that start off a cache line are read through a copy that starts
    # on one; the graph must not show which the trees read.
    X, _, _ = _blobs(5000, d, seed=9)
    room = np.empty(X.size + 64, dtype=np.float32)
    line = (-room.ctypes.data % 64) // 4
    graphs = []
    for shift in (0, 1, 4):
        rows = room[line + shift:line + shift + X.size].reshape(X.shape)
        rows[...] = X
        graphs.append(knn_graph(rows, 10, n_jobs=3))
    for ind, dist in graphs[1:]:
        np.testing.assert_array_equal(ind, graphs[0][0])
        np.testing.assert_array_equal(dist.view(np.int32), graphs[0][1].view(np.int32))


@pytest.mark.parametrize("jobs", [1, 3])
def test_knn_graph_reordered_is_the_graph_renamed(jobs):
    # Duplicates give ties in distance, which the rows break by the
    # caller's ids in either form.
    X, _, _ = _blobs(6000, 5, seed=2)
    X = np.round(np.vstack([X, X[:500]]), 1)
    ind, dist = knn_graph(X, 8, n_jobs=jobs)
    r_ind, r_dist, order = knn_graph(X, 8, n_jobs=jobs, reordered=True)
    assert order.dtype == np.int32
    assert (np.sort(order) == np.arange(X.shape[0])).all()
    np.testing.assert_array_equal(np.where(r_ind >= 0, order[r_ind], -1), ind[order])
    np.testing.assert_array_equal(r_dist.view(np.int32), dist[order].view(np.int32))
    # The renaming puts near points near each other: most neighbours of a
    # row sit within a few hundred rows of it.
    near = np.abs(r_ind - np.arange(X.shape[0])[:, None]) < 500
    assert near.mean() > 0.5 > (np.abs(ind - np.arange(X.shape[0])[:, None]) < 500).mean()


def test_symmetric_rows_by_key_are_the_rows_of_the_graph_before_renaming():
    # Renamed nodes, rows sorted by the old names: each row is the old row,
    # entry for entry, with its ids renamed.
    X, _, _ = _blobs(3000, 4, seed=5)
    X = np.round(np.vstack([X, X[:300]]), 1)
    ind, dist = knn_graph(X, 6)
    n = X.shape[0]
    order = np.random.default_rng(0).permutation(n).astype(np.int32)
    new = np.empty(n, dtype=np.int32)
    new[order] = np.arange(n)
    renamed = np.where(ind[order] >= 0, new[np.maximum(ind[order], 0)], -1).astype(np.int32)
    indptr, indices, weights = symmetric_rows(ind, dist, n_jobs=3)
    for key in (order, order.astype(np.int64)):
        got_indptr, got_indices, got_weights = symmetric_rows(renamed, dist[order], n_jobs=3,
                                                              key=key)
        degree = np.diff(indptr)
        np.testing.assert_array_equal(np.diff(got_indptr), degree[order])
        rows = np.split(np.arange(indices.size), indptr[1:-1])
        want = np.concatenate([rows[v] for v in order])
        np.testing.assert_array_equal(got_indices, new[indices[want]])
        np.testing.assert_array_equal(got_weights.view(np.int32), weights[want].view(np.int32))


def test_duplicated_points_link_to_each_other_and_never_to_themselves():
    X, _, _ = _blobs(3000, 6, seed=4)
    X = np.vstack([X, X[:1000]])
    ind, dist = knn_graph(X, 5)
    twin = np.r_[np.arange(3000, 4000), np.arange(3000, 4000) - 3000]
    rows = np.r_[np.arange(1000), np.arange(3000, 4000)]
    assert (ind[rows, 0] == twin).all()
    assert (dist[rows, 0] == 0).all()
    assert not (ind == np.arange(4000)[:, None]).any()


def test_fewer_points_than_neighbours_pad_the_rows():
    X = np.arange(8, dtype=np.float32).reshape(4, 2)
    ind, dist = knn_graph(X, 5)
    assert (np.sort(ind[:, :3], axis=1) == [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]).all()
    assert (ind[:, 3:] == -1).all() and np.isinf(dist[:, 3:]).all()


@pytest.mark.parametrize(
    "ind, dist",
    [
        # A pair found from both ends at two roundings keeps the smaller.
        ([[1, 2], [0, 2], [1, 0]], [[1.0, 2.0], [0.5, 3.0], [3.0, 2.0]]),
        # Zero distances (duplicated samples) are edges; -1 pads.
        ([[1, -1], [0, -1], [0, 1]], [[0.0, np.inf], [0.0, np.inf], [4.0, 4.0]]),
        # A node that no one links to and that links to nothing.
        ([[1, -1], [0, -1], [-1, -1]], [[1.0, np.inf], [1.0, np.inf], [np.inf, np.inf]]),
    ],
)
def test_symmetric_rows_equal_the_plain_rendering(ind, dist):
    ind = np.array(ind, dtype=np.int32)
    dist = np.array(dist, dtype=np.float32)
    got = symmetric_rows(ind, dist, n_jobs=2)
    want = symmetric_neighbour_rows(ind.astype(np.int64), dist)
    for a, b in zip(got, want, strict=True):
        np.testing.assert_array_equal(a, b)


def test_symmetric_rows_of_a_large_graph_equal_the_plain_rendering():
    X, _, _ = _blobs(4000, 5, seed=5)
    ind, dist = knn_graph(X, 7)
    for a, b in zip(symmetric_rows(ind, dist, n_jobs=4),
                    symmetric_neighbour_rows(ind.astype(np.int64), dist), strict=True):
        np.testing.assert_array_equal(a, b)


def _far(X, y, centres, widths, seed=0):
    """Training points moved `widths` cluster widths further from their centre."""
    rng = np.random.default_rng(seed)
    pick = rng.choice(X.shape[0], 500, replace=False)
    away = X[pick] - centres[y[pick]]
    away /= np.linalg.norm(away, axis=1, keepdims=True)
    return (X[pick] + widths * away).astype(np.float32)


@pytest.mark.parametrize("widths", [0.3, 3.0])
def test_knn_search_finds_the_nearest_points_near_and_far_from_the_data(widths):
    X, y, centres = _blobs(20000, 16, seed=6)
    ind, dist = knn_graph(X, 10)
    indptr, indices, _ = symmetric_rows(ind, dist)
    queries = _far(X, y, centres, widths)
    found, found_dist = knn_search(X, indptr, indices, queries, 10, breadth=96, n_jobs=2)
    true_dist, truth = NearestNeighbors(n_neighbors=10).fit(X).kneighbors(queries)
    assert _recall(found, truth) >= 0.99
    np.testing.assert_allclose(found_dist[:, 0], true_dist[:, 0], rtol=1e-4)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: knn_graph(np.zeros((5, 2)), 2), TypeError, "points must hold float32"),
        (lambda: knn_graph(np.zeros(5, dtype=np.float32), 2), ValueError, "points must be 2-D"),
        (lambda: knn_graph(np.zeros((5, 2), dtype=np.float32), 0), ValueError, "k must be at least 1"),
        (lambda: knn_graph(np.zeros((5, 2), dtype=np.float32), 2, n_jobs=0), ValueError, "n_jobs"),
        (lambda: symmetric_rows(np.array([[1], [2]], dtype=np.int32),
                                np.ones((2, 1), dtype=np.float32)),
         ValueError, "indices holds the id 2, outside 0..1"),
        (lambda: symmetric_rows(np.array([[1], [0]], dtype=np.int32),
                                np.ones((3, 1), dtype=np.float32)),
         ValueError, r"distances has shape \(3, 1\), expected \(2, 1\)"),
        (lambda: symmetric_rows(np.array([[1], [0]], dtype=np.int32),
                                np.ones((2, 1), dtype=np.float32), key=np.array([0])),
         ValueError, "key must name each of the 2 nodes once, got 1 entries"),
        (lambda: symmetric_rows(np.array([[1], [0]], dtype=np.int32),
                                np.ones((2, 1), dtype=np.float32), key=np.array([1, 1])),
         ValueError, "key holds the node 1 twice, at positions 0 and 1"),
        (lambda: symmetric_rows(np.array([[1], [0]], dtype=np.int32),
                                np.ones((2, 1), dtype=np.float32), key=np.array([0, -3])),
         ValueError, r"key holds the node index -3, outside 0..1"),
        (lambda: knn_search(np.zeros((2, 2), dtype=np.float32), np.array([0, 1, 2]),
                            np.array([1, 0]), np.zeros((1, 3), dtype=np.float32), 1),
         ValueError, "queries has 3 columns, points has 2"),
        (lambda: knn_search(np.zeros((2, 2), dtype=np.float32), np.array([0, 1, 2]),
                            np.array([1, 5]), np.ones((1, 2), dtype=np.float32), 2),
         ValueError, "rows of ids in 0..1"),
    ],
)
def test_bad_kernel_arguments_are_refused_by_name(call, error, match):
    with pytest.raises(error, match=match):
        call()


# ------------------------------------------------------------ the estimator


@pytest.mark.parametrize("widths", [0.3, 3.0])
def test_approximate_predictions_agree_with_the_exact_ones_near_and_far(widths):
    X, y, centres = _blobs(20000, 16, seed=7, std=4.0)
    partial = np.where(np.random.default_rng(7).random(y.size) < 0.02, y, -1)
    exact = KNNLabelPropagation(n_jobs=2).fit(X, partial)
    approximate = KNNLabelPropagation(neighbors="approximate", n_jobs=2).fit(X, partial)
    assert (approximate.transduction_ == exact.transduction_).mean() >= 0.99
    queries = _far(X, y, centres, widths * 4.0, seed=8)
    agree = (approximate.predict(queries) == exact.predict(queries)).mean()
    assert agree >= 0.99


@pytest.fixture(scope="module")
def approximate_blobs():
    X, y, _ = _blobs(6000, 8, seed=9, std=3.0)
    return X.astype(np.float64), np.where(np.random.default_rng(9).random(y.size) < 0.02, y, -1)


@pytest.mark.parametrize("n_jobs", [1, 3, -1])
def test_approximate_fit_is_the_same_on_any_thread_count(approximate_blobs, n_jobs):
    X, partial = approximate_blobs
    one = KNNLabelPropagation(neighbors="approximate").fit(X, partial)
    many = KNNLabelPropagation(neighbors="approximate", n_jobs=n_jobs).fit(X, partial)
    assert many.transduction_.tobytes() == one.transduction_.tobytes()
    assert many.label_distributions_.tobytes() == one.label_distributions_.tobytes()
    assert many.predict_proba(X[:200]).tobytes() == one.predict_proba(X[:200]).tobytes()


def _far_group(n=8000, seed=11):
    """Blobs with duplicated samples (ties in distance and in the nearest-first
    order) and a far group that no label reaches."""
    X, y, _ = _blobs(n, 6, seed=seed, std=2.0)
    X = np.round(X.astype(np.float64), 1)
    X[::9] = X[1::9][: X[::9].shape[0]]
    X[:300] += 200.0
    partial = np.where(np.random.default_rng(seed).random(y.size) < 0.01, y, -1)
    partial[:300] = -1
    return X, partial


def _lattice(side=80, seed=12):
    """A square grid of points, labelled at a few of them: many samples at
    equal distance from the labelled ones along the graph."""
    X = np.stack(np.meshgrid(np.arange(side), np.arange(side)), axis=-1).reshape(-1, 2)
    partial = np.full(X.shape[0], -1)
    rng = np.random.default_rng(seed)
    partial[rng.choice(X.shape[0], 40, replace=False)] = rng.integers(0, 4, 40)
    return X.astype(np.float64), partial


@pytest.mark.parametrize("data, mode, class_mass, n_jobs",
                         [("far", "walk", 20.0, 1), ("far", "walk", None, 3), ("far", "walk", 0.0, 3),
                          ("far", "first", 20.0, 3), ("lattice", "first", 20.0, 2),
                          ("lattice", "walk", 20.0, 2)])
def test_approximate_fit_on_the_renamed_graph_is_the_fit_by_sample(monkeypatch, data, mode,
                                                                   class_mass, n_jobs):
    # The approximate fit runs its passes over the graph on the samples in
    # the descent's order; nothing of that may show in what it gives.
    from korlith.estimators._neighbors import NeighbourSearch

    X, partial = _far_group() if data == "far" else _lattice()
    kw = dict(neighbors="approximate", mode=mode, class_mass=class_mass, n_jobs=n_jobs)
    renamed = KNNLabelPropagation(**kw).fit(X, partial)
    by_sample = NeighbourSearch.fitted_graph
    monkeypatch.setattr(NeighbourSearch, "fitted_graph",
                        lambda self, k, renamed=False: by_sample(self, k, renamed=False))
    plain = KNNLabelPropagation(**kw).fit(X, partial)
    assert renamed.unreached_.sum() == (300 if data == "far" else 0)
    for name in ("transduction_", "label_distributions_", "unreached_", "n_iter_"):
        assert np.asarray(getattr(renamed, name)).tobytes() == np.asarray(getattr(plain, name)).tobytes()
    queries = X[::50] + 0.05
    assert renamed.predict_proba(queries).tobytes() == plain.predict_proba(queries).tobytes()


def test_ties_in_the_nearest_first_order_go_by_sample():
    from korlith.estimators._label_propagation import _ties_by

    hops = np.array([0.0, 1.0, 1.0, 0.0, np.inf, 1.0, np.inf])
    visit = np.array([0, 3, 1, 2, 5, 4, 6])
    key = np.array([6, 5, 4, 3, 2, 1, 0])
    # Nodes 0 and 3 tie at 0, nodes 1, 2, 5 at 1, and the unreachable at
    # infinity: each run in the order of the nodes' keys.
    np.testing.assert_array_equal(_ties_by(key, visit, hops), [3, 0, 5, 2, 1, 6, 4])
    assert _ties_by(key, np.array([0, 1]), np.array([0.0, 1.0])).tolist() == [0, 1]


@pytest.mark.parametrize("layout", ["float64", "float32", "fortran", "int"])
def test_approximate_fit_takes_its_samples_in_any_layout(approximate_blobs, layout):
    X, partial = approximate_blobs
    X = np.round(X) if layout == "int" else X
    given = {"float64": X, "float32": X.astype(np.float32), "fortran": np.asfortranarray(X),
             "int": X.astype(np.int64)}[layout]
    want = KNNLabelPropagation(neighbors="approximate").fit(X.astype(np.float32), partial)
    got = KNNLabelPropagation(neighbors="approximate", n_jobs=2).fit(given, partial)
    assert got.transduction_.tobytes() == want.transduction_.tobytes()


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_float32_copy_is_numpys_cast(n_jobs):
    from korlith import _kernels as k

    rng = np.random.default_rng(10)
    # Values that round: ties between two float32s, past float32's range, tiny.
    values = rng.standard_normal((3000, 7)) * rng.choice([1e-40, 1.0, 1e30, 1e39], (3000, 7))
    values[0, :3] = [1 + 2.0**-24, -(1 + 3 * 2.0**-24), 2.0**-150]
    old = k._set_thresholds(nodes_per_thread=64)
    try:
        with np.errstate(over="ignore"):
            assert k.float32_copy(values, n_jobs=n_jobs).tobytes() == values.astype(np.float32).tobytes()
    finally:
        k._set_thresholds(*old)
    with pytest.raises(TypeError, match="values must hold float64"):
        k.float32_copy(np.zeros((2, 2), dtype=np.float32))


def test_precomputed_distances_must_be_square():
    with pytest.raises(ValueError, match="Precomputed matrix must be square. Input is a 3x4 matrix"):
        KNNLabelPropagation(n_neighbors=1, metric="precomputed").fit(np.ones((3, 4)), [0, -1, 1])


@pytest.mark.parametrize("to_format, match", [
    (lambda G: sparse.bsr_array(G, blocksize=(2, 2)), "got a BSR matrix: its blocks' padding"),
    (sparse.dok_array, "got a DOK matrix: it drops the distances of 0"),
])
def test_precomputed_formats_that_misstate_their_distances_are_refused(to_format, match):
    G = np.array([[0, 1.0, 0, 0], [1.0, 0, 0, 0], [0, 0, 0, 2.0], [0, 0, 2.0, 0]])
    model = KNNLabelPropagation(n_neighbors=1, metric="precomputed")
    with pytest.raises(ValueError, match=match):
        model.fit(to_format(G), [0, -1, 1, -1])
    model.fit(sparse.csr_array(G), [0, -1, 1, -1])
    with pytest.raises(ValueError, match=match):
        model.predict(to_format(G))


def test_precomputed_distances_are_tagged_positive_only():
    assert get_tags(KNNLabelPropagation(metric="precomputed")).input_tags.positive_only
    assert not get_tags(KNNLabelPropagation()).input_tags.positive_only


def test_nan_euclidean_takes_nan_as_its_precomputed_distances_do():
    X, y, _ = _blobs(300, 4, seed=9)
    X = X.astype(np.float64)
    rng = np.random.default_rng(9)
    # One missing coordinate in a third of the rows: every pair still
    # shares some, so every nan_euclidean distance is a number.
    rows = rng.choice(300, 100, replace=False)
    X[rows, rng.integers(0, 4, 100)] = np.nan
    partial = np.where(np.arange(300) % 10 == 0, y, -1)
    model = KNNLabelPropagation(n_neighbors=5, metric="nan_euclidean").fit(X, partial)
    assert get_tags(model).input_tags.allow_nan
    D = nan_euclidean_distances(X)
    given = KNNLabelPropagation(n_neighbors=5, metric="precomputed").fit(D, partial)
    np.testing.assert_array_equal(model.transduction_, given.transduction_)
    queries = X[:40] + 0.1
    np.testing.assert_array_equal(model.predict(queries),
                                  given.predict(nan_euclidean_distances(queries, X)))
    with pytest.raises(ValueError, match="NaN"):
        KNNLabelPropagation(n_neighbors=5).fit(X, partial)

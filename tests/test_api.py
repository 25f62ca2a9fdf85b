"""The friendly functions of korlith.api: validation, conversion, results.

Each function is checked against a direct call of its extension module on
the same data, so the conversions it adds are shown to change nothing but
the types the caller may pass.
"""

import doctest
import importlib.metadata

import numpy as np
import pytest

import korlith
from korlith import api
from korlith.graphs import AlgorithmInput, GraphWrapper, knn_graph

sparse = pytest.importorskip("scipy.sparse")


def _native(name):
    if name == "propagate":
        from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
            weighted_label_propagation,
        )

        return weighted_label_propagation
    if name == "components":
        from korlith.algorithms.src.linkgraph.binaries.graph_components import (
            find_connected_components,
        )

        return find_connected_components
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

    return cluster_refine


@pytest.fixture(scope="module")
def blobs():
    """Three well-separated blobs of 2-D points, their classes and a kNN graph."""
    rng = np.random.default_rng(7)
    centres = np.array([[0.0, 0.0], [8.0, 0.0], [0.0, 8.0]])
    y = np.repeat(np.arange(3), 40)
    points = centres[y] + rng.normal(scale=0.8, size=(y.size, 2))
    connections, weights = knn_graph(points, 6)
    n = y.size
    indptr = np.array([0] + [len(connections.to_numpy(i)) for i in range(n)]).cumsum()
    cols = np.concatenate([connections.to_numpy(i) for i in range(n)])
    data = np.concatenate([weights.to_numpy(i) for i in range(n)])
    matrix = sparse.csr_array((data.astype(np.float64), cols, indptr), shape=(n, n))
    labels = np.full(n, -1, dtype=np.int64)
    labels[[0, 40, 80]] = [0, 1, 2]
    return {"points": points, "y": y, "graph": matrix, "connections": connections,
            "weights": weights, "labels": labels}


class FakeSparse:
    """A sparse-like object whose CSR form is whatever the test says."""

    def __init__(self, shape, indptr, indices, data):
        self.shape = shape
        self.indptr = np.asarray(indptr)
        self.indices = np.asarray(indices)
        self.data = np.asarray(data, dtype=np.float64)
        self.nnz = self.indices.size

    def tocsr(self):
        return self


class RowsOnly:
    """A graph object with rows but no len()."""

    def __init__(self, rows):
        self.rows = [np.asarray(r, dtype=np.int64) for r in rows]

    def to_numpy(self, i):
        return self.rows[i]


# ------------------------------------------------------------ docstrings


@pytest.mark.parametrize("name", ["propagate_labels", "connected_components", "refine_clusters"])
def test_docstring_examples_run(name):
    (test,) = doctest.DocTestFinder().find(getattr(api, name), name, globs={})
    assert test.examples
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


# ---------------------------------------------------------- lazy exports


def test_package_exports_the_api_lazily():
    for name in api.__all__:
        assert getattr(korlith, name) is getattr(api, name)
        assert name in dir(korlith)
    assert korlith.__version__ == importlib.metadata.version("korlith")
    with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
        korlith.nothing_here  # noqa: B018


# ------------------------------------------------------------ validation

PATH = sparse.csr_array(
    (np.ones(6), ([0, 1, 1, 2, 2, 3], [1, 0, 2, 1, 3, 2])), shape=(4, 4))
POINTS = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [5.0, 6.0]])


@pytest.mark.parametrize(
    "call, error, message",
    [
        # propagate_labels
        (lambda: api.propagate_labels([[0, 1]], [0, -1]), TypeError,
         r"graph must be a SciPy sparse matrix .* got list"),
        (lambda: api.propagate_labels(sparse.csr_array((3, 4)), [0, -1, -1]), ValueError,
         r"graph must be a square .* got shape \(3, 4\)"),
        (lambda: api.propagate_labels(FakeSparse((2, 2), [0, 1, 2], [1, 5], [1, 1]), [0, -1]),
         ValueError, r"graph holds the neighbour index 5, outside 0\.\.1"),
        (lambda: api.propagate_labels(PATH, [[0, -1, -1, -1]]), ValueError,
         r"labels must be 1-D, got array of shape \(1, 4\)"),
        (lambda: api.propagate_labels(PATH, [0.0, -1.0, -1.0, 1.0]), TypeError,
         r"labels must hold integers, got array of shape \(4,\) and dtype float64"),
        (lambda: api.propagate_labels(PATH, [0, -1, 1]), ValueError,
         r"labels must have one entry per node of graph \(4\), got shape \(3,\)"),
        (lambda: api.propagate_labels(PATH, [2**31, -1, -1, -1]), ValueError,
         r"labels holds 2147483648, outside the 32-bit label range"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], weights=[1.0] * 6), TypeError,
         r"weights must be None, a SciPy sparse matrix .* got list"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], weights=sparse.eye(4)), ValueError,
         r"weights must store its entries at the same positions as graph"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], weights=sparse.eye(3)), ValueError,
         r"weights must be 4-by-4 like graph, got shape \(3, 3\)"),
        (lambda: api.propagate_labels(
            GraphWrapper.neighbours_from_csr(PATH), [0, -1, -1, -1],
            weights=GraphWrapper.from_rows([[1.0]] * 3, np.float32)), ValueError,
         r"weights must have one entry per node of graph \(4\), got shape \(3,\)"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], max_iterations=-1), ValueError,
         r"max_iterations must be 0 or more, got -1"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], max_iterations=2.5), TypeError,
         r"max_iterations must be an integer, got float"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], tolerance="small"), TypeError,
         r"tolerance must be a real number, got str"),
        # connected_components
        (lambda: api.connected_components("graph", None), TypeError,
         r"graph must be a SciPy sparse matrix .* got str"),
        (lambda: api.connected_components(PATH, [1, 4]), ValueError,
         r"labelled holds the node index 4, outside 0\.\.3"),
        (lambda: api.connected_components(PATH, [-1]), ValueError,
         r"labelled holds the node index -1, outside 0\.\.3"),
        (lambda: api.connected_components(PATH, [0.5]), TypeError,
         r"labelled must hold node indices or booleans, got array .* dtype float64"),
        (lambda: api.connected_components(PATH, [True, False]), ValueError,
         r"labelled must have one entry per node of graph \(4\), got shape \(2,\)"),
        (lambda: api.connected_components(PATH, [[0]]), ValueError,
         r"labelled must be 1-D, got array of shape \(1, 1\)"),
        (lambda: api.connected_components(PATH, AlgorithmInput(5, [0])), ValueError,
         r"labelled\.n must equal the node count of graph \(4\), got 5"),
        (lambda: api.connected_components(RowsOnly([[1], [0]]), [0]), TypeError,
         r"graph has no len\(\)"),
        # refine_clusters
        (lambda: api.refine_clusters([0.0, 1.0], [0, 0]), ValueError,
         r"points must be 2-D \(one row per point\), got array of shape \(2,\)"),
        (lambda: api.refine_clusters([["a", "b"]], [0]), TypeError,
         r"points must hold real numbers, got array of shape \(1, 2\) and dtype <U1"),
        (lambda: api.refine_clusters([[0.0, np.nan]], [0]), ValueError,
         r"points must be finite"),
        (lambda: api.refine_clusters(np.zeros((2, 0)), [0, 0]), ValueError,
         r"points must have at least one column"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1]), ValueError,
         r"labels must have one entry per row of points \(4\), got shape \(3,\)"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1, 1.5]), TypeError,
         r"labels must hold integers"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1, 1], metric=None), TypeError,
         r"metric must be a str, got NoneType"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1, 1], p=2.0), TypeError,
         r"p must be an integer, got float"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1, 1], threshold=True), TypeError,
         r"threshold must be an integer, got bool"),
        (lambda: api.refine_clusters(POINTS, [0, 0, 1, 1], threshold=2**31), ValueError,
         r"threshold must fit in 32 bits, got 2147483648"),
    ],
)
def test_bad_arguments_are_named(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_unknown_metric_is_scikit_learns_error():
    with pytest.raises(ValueError):
        api.refine_clusters(POINTS, [0, 0, 1, -1], metric="no-such-metric")


# ------------------------------------------------- propagate_labels


def test_propagation_matches_the_module_on_every_graph_form(blobs):
    labels = blobs["labels"]
    expected = labels.astype(np.int32)
    _native("propagate")(blobs["connections"], blobs["weights"], expected)

    forms = {
        "csr": api.propagate_labels(blobs["graph"], labels),
        "coo": api.propagate_labels(blobs["graph"].tocoo(), labels),
        "lil": api.propagate_labels(sparse.lil_matrix(blobs["graph"]), labels),
        "stand-ins": api.propagate_labels(blobs["connections"], labels,
                                          weights=blobs["weights"]),
        "sparse weights": api.propagate_labels(blobs["graph"], labels,
                                               weights=blobs["graph"].copy()),
    }
    for form, got in forms.items():
        assert got.dtype == np.int32 and got.flags.c_contiguous, form
        np.testing.assert_array_equal(got, expected, err_msg=form)
    assert np.mean(expected == blobs["y"]) > 0.9


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.intp])
def test_propagation_leaves_the_callers_labels_alone(blobs, dtype):
    labels = blobs["labels"].astype(dtype)
    before = labels.copy()
    got = api.propagate_labels(blobs["graph"], labels)
    np.testing.assert_array_equal(labels, before)
    assert not np.shares_memory(got, labels)
    # A strided, read-only view is copied like any other input.
    wide = np.repeat(labels, 2)[::2]
    wide.flags.writeable = False
    np.testing.assert_array_equal(api.propagate_labels(blobs["graph"], wide), got)


def test_graph_object_without_weights_counts_every_edge_alike():
    # Node 2 sits between a 4 (row order first) and two 9s: with unit weights
    # the count decides; with the stored distances the lone near 4 wins.
    rows, cols = [0, 2, 1, 2, 3, 2], [2, 0, 2, 1, 2, 3]
    dist = [0.1, 0.1, 1.0, 1.0, 1.0, 1.0]
    matrix = sparse.csr_array((dist, (rows, cols)), shape=(4, 4))
    labels = [4, 9, -1, 9]
    assert api.propagate_labels(matrix, labels)[2] == 4
    wrapper = GraphWrapper.neighbours_from_csr(matrix)
    assert api.propagate_labels(wrapper, labels)[2] == 9
    ones = matrix.copy()
    ones.data[:] = 1.0
    assert api.propagate_labels(ones, labels)[2] == 9


def test_stored_zero_weight_is_an_edge_not_a_gap():
    # A stored 0.0 distance pulls infinitely hard: it must reach the module
    # as an edge, not be dropped as a sparse zero.
    matrix = sparse.csr_array(
        (np.array([0.0, 0.0, 1.0, 1.0]), np.array([1, 0, 2, 1]), np.array([0, 1, 3, 4])),
        shape=(3, 3))
    got = api.propagate_labels(matrix, [-1, 3, 8])
    np.testing.assert_array_equal(got, [3, 3, 8])


@pytest.mark.parametrize("max_iterations, expected", [(0, [5, -1, -1]), (1, [5, 5, 5])])
def test_propagation_passes_the_sweep_limit(max_iterations, expected):
    chain = sparse.csr_array(([1.0, 1.0], ([1, 2], [0, 1])), shape=(3, 3))
    got = api.propagate_labels(chain, [5, -1, -1], max_iterations=max_iterations)
    np.testing.assert_array_equal(got, expected)


def test_propagation_on_an_empty_graph():
    got = api.propagate_labels(sparse.csr_array((0, 0)), [])
    assert got.shape == (0,) and got.dtype == np.int32


# ------------------------------------------------- connected_components


def test_components_match_the_module_and_are_consistent(blobs):
    n = blobs["y"].size
    labelled = np.array([3, 45])
    raw, flags = _native("components")(AlgorithmInput(n, labelled), blobs["connections"])

    found = api.connected_components(blobs["graph"], labelled)
    assert found.members == [nodes for nodes, _ in raw]
    np.testing.assert_array_equal(found.has_label, [bool(f) for _, f in raw])
    np.testing.assert_array_equal(found.node_has_label, flags.astype(bool))
    assert found.node_has_label.dtype == np.bool_
    assert found.component_of.dtype == np.int32
    for k, nodes in enumerate(found.members):
        assert (found.component_of[nodes] == k).all()
    np.testing.assert_array_equal(found.node_has_label, found.has_label[found.component_of])

    mask = np.zeros(n, dtype=bool)
    mask[labelled] = True
    for other in (found, api.connected_components(blobs["graph"], mask),
                  api.connected_components(blobs["connections"], labelled),
                  api.connected_components(blobs["graph"], AlgorithmInput(n, labelled))):
        assert other.members == found.members
        np.testing.assert_array_equal(other.has_label, found.has_label)


def test_components_without_labels():
    graph = sparse.csr_array(([1, 1], ([0, 1], [1, 0])), shape=(3, 3))
    for labelled in (None, [], np.zeros(3, dtype=bool)):
        found = api.connected_components(graph, labelled)
        assert found.members == [[0, 1], [2]]
        assert not found.has_label.any() and not found.node_has_label.any()
        np.testing.assert_array_equal(found.component_of, [0, 0, 1])


def test_components_of_a_graph_without_len_take_the_mask_length():
    found = api.connected_components(RowsOnly([[1], [0], []]), [False, False, True])
    assert found.members == [[0, 1], [2]]
    np.testing.assert_array_equal(found.has_label, [False, True])


def test_components_of_an_empty_graph():
    found = api.connected_components(sparse.csr_array((0, 0)), None)
    assert found.members == [] and found.component_of.shape == (0,)


# ---------------------------------------------------- refine_clusters


def test_refinement_matches_the_module_and_leaves_inputs_alone(blobs):
    points = blobs["points"]
    labels = blobs["y"].astype(np.int64)
    labels[::7] = -1
    labels[labels == 2] = -5  # a low label for the threshold to merge
    expected = _native("refine")(np.ascontiguousarray(points), labels.astype(np.int32), "minkowski",
                                 2, 0)

    before_points, before_labels = points.copy(), labels.copy()
    fortran = np.asfortranarray(points)
    readonly = points.copy()
    readonly.flags.writeable = False
    strided = np.hstack([points, points])[:, :2]
    for form in (points, fortran, readonly, strided, points.tolist()):
        got = api.refine_clusters(form, labels, threshold=0)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(points, before_points)
    np.testing.assert_array_equal(labels, before_labels)
    assert not (expected == -1).any() and not (expected == -5).any()


def test_refinement_of_integer_points_and_other_metrics():
    grid = np.array([[0, 0], [0, 2], [10, 0], [10, 2], [4, 1]], dtype=np.int64)
    labels = [0, 0, 1, 1, -1]
    np.testing.assert_array_equal(api.refine_clusters(grid, labels), [0, 0, 1, 1, 0])
    for metric, p in (("minkowski", 1), ("chebyshev", 2), ("manhattan", 7)):
        got = api.refine_clusters(grid, labels, metric=metric, p=p)
        np.testing.assert_array_equal(got, [0, 0, 1, 1, 0])


def test_refinement_of_no_points():
    got = api.refine_clusters(np.zeros((0, 2)), np.zeros(0, dtype=np.int32))
    assert got.shape == (0,) and got.dtype == np.int32

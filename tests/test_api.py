"""The friendly functions of korlith.api: validation, conversion, results.

Each function is checked against a direct call of its extension module on
the same data, so the conversions it adds are shown to change nothing but
the types the caller may pass.
"""

import doctest
import importlib.metadata
import pickle
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import sparse

import korlith
from korlith import api
from korlith.graphs import AlgorithmInput, GraphWrapper, knn_graph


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


class Rows(GraphWrapper):
    """A subclass that changes nothing: it takes the row-by-row path."""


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


def with_value(matrix, value):
    """`matrix` with its third stored value replaced."""
    out = matrix.astype(np.result_type(matrix.dtype, np.asarray(value).dtype))
    out.data[2] = value
    return out
POINTS = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [5.0, 6.0]])


@pytest.mark.parametrize(
    "call, error, message",
    [
        # propagate_labels
        (lambda: api.propagate_labels([[0, 1]], [0, -1]), TypeError,
         r"graph must be a SciPy sparse matrix .* got list"),
        # a table's or column's to_numpy is no row lookup
        (lambda: api.propagate_labels(pd.DataFrame({"u": [0, 1], "v": [1, 0]}), [0, -1]),
         TypeError, r"graph must be a SciPy sparse matrix or an object with a to_numpy\(i\) "
                    r"method, got DataFrame"),
        (lambda: api.propagate_labels(pa.array([1, 0]), [0, -1]), TypeError,
         r"graph must be .* got Int64Array"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], pd.Series([1.0] * 6)), TypeError,
         r"weights must be None, a SciPy sparse matrix .* got Series"),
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
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], max_iterations=2**64), ValueError,
         r"max_iterations must be at most 2\*\*64 - 1, got 18446744073709551616"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], tolerance=np.nan), ValueError,
         r"tolerance must be 0 or more, got nan"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], tolerance=-1e-3), ValueError,
         r"tolerance must be 0 or more, got -0\.001"),
        (lambda: api.propagate_labels(with_value(PATH, np.nan), [0, -1, -1, -1]), ValueError,
         r"graph must hold non-negative weights \(distances\), got nan"),
        (lambda: api.propagate_labels(with_value(PATH, -2.0), [0, -1, -1, -1]), ValueError,
         r"graph must hold non-negative weights \(distances\), got -2\.0"),
        (lambda: api.propagate_labels(with_value(PATH, 1j), [0, -1, -1, -1]), ValueError,
         r"graph must hold real weights, got complex values \(complex128\)"),
        (lambda: api.propagate_labels(PATH, [0, -1, -1, -1], weights=with_value(PATH, -1.0)),
         ValueError, r"weights must hold non-negative weights \(distances\), got -1\.0"),
        (lambda: api.propagate_labels(
            GraphWrapper.neighbours_from_csr(PATH), [0, -1, -1, -1],
            weights=GraphWrapper.weights_from_csr(with_value(PATH, np.nan))), ValueError,
         r"weights must hold non-negative weights \(distances\), got nan"),
        (lambda: api.propagate_labels(
            Rows.neighbours_from_csr(PATH), [0, -1, -1, -1],
            weights=Rows.weights_from_csr(with_value(PATH, -1.0))), ValueError,
         r"weights must hold non-negative weights \(distances\), got -1\.0"),
        # korlith's own wrappers of the wrong dtype, named before any row is bound
        (lambda: api.propagate_labels(GraphWrapper.from_rows([[1], [0]], np.float32), [0, -1]),
         TypeError, r"graph must be a GraphWrapper of int32 or int64 rows, got one of float32"),
        (lambda: api.propagate_labels(Rows.from_rows([[1], [0]], np.int32), [0, -1]),
         TypeError, r"graph must be a GraphWrapper of int64 rows, got one of int32"),
        (lambda: api.propagate_labels(
            GraphWrapper.from_rows([[1], [0]], np.int64), [0, -1],
            weights=GraphWrapper.from_rows([[1], [1]], np.int64)), TypeError,
         r"weights must be a GraphWrapper of float32 or float64 rows, got one of int64"),
        (lambda: api.propagate_labels(
            Rows.from_rows([[1], [0]], np.int64), [0, -1],
            weights=Rows.from_rows([[1.0], [1.0]], np.float64)), TypeError,
         r"weights must be a GraphWrapper of float32 rows, got one of float64"),
        (lambda: api.connected_components(GraphWrapper.from_rows([[1], [0]], np.uint8), None),
         TypeError, r"graph must be a GraphWrapper of int32 or int64 rows, got one of uint8"),
        (lambda: api.connected_components(Rows.from_rows([[1], [0]], np.int32), None),
         TypeError, r"graph must be a GraphWrapper of int64 rows, got one of int32"),
        # weight rows longer (or shorter) than their neighbour rows
        *[(lambda cls=cls: api.propagate_labels(
            cls.from_rows([[1], [0]], np.int64), [0, -1],
            weights=cls.from_rows([[1.0], [1.0, 2.0]], np.float32)), ValueError,
           r"weights must have rows as long as graph's: row 1 holds 2 weights for 1 neighbours")
          for cls in (GraphWrapper, Rows)],
        (lambda: api.propagate_labels(
            sparse.csr_array((np.ones(2), [1, 1], [0, 2, 2]), shape=(2, 2)), [-1, 0],
            weights=GraphWrapper.from_rows([[1.0, 1.0], []], np.float32)), ValueError,
         r"graph holds duplicate or unsorted entries, .* pass weights as a sparse matrix"),
        # connected_components
        (lambda: api.connected_components("graph", None), TypeError,
         r"graph must be a SciPy sparse matrix, .* got str"),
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
         r"graph has no len\(\), .* pass n"),
        (lambda: api.connected_components(PATH, None, n=5), ValueError,
         r"n must equal the node count of graph \(4\), got 5"),
        (lambda: api.connected_components(PATH, None, n=-1), ValueError,
         r"n must lie in 0\.\.2147483647, got -1"),
        (lambda: api.connected_components(PATH, None, n_jobs=0), ValueError,
         r"n_jobs must not be 0"),
        (lambda: api.connected_components(PATH, None, n_jobs=1.5), TypeError,
         r"n_jobs must be an integer, got float"),
        (lambda: api.connected_components(PATH, AlgorithmInput(4, [0], 2)), ValueError,
         r"labelled\.labeled_count is 2, but labelled\.labeled_indices holds 1 entries"),
        (lambda: api.connected_components(PATH, AlgorithmInput(4, [0, 7])), ValueError,
         r"labelled\.labeled_indices holds the node index 7, outside 0\.\.3"),
        # edge arrays
        (lambda: api.connected_components(np.array([0, 1]), None), ValueError,
         r"graph as an edge array must have shape \(m, 2\), got array of shape \(2,\)"),
        (lambda: api.connected_components(np.zeros((2, 3), np.int64), None), ValueError,
         r"graph as an edge array must have shape \(m, 2\)"),
        (lambda: api.connected_components(np.array([[0.0, 1.0]]), None), TypeError,
         r"graph as an edge array must hold integer node ids, got .* float64"),
        (lambda: api.connected_components(np.array([[0, -3]]), None), ValueError,
         r"graph holds the node index -3, outside 0\.\.0"),
        (lambda: api.connected_components(np.array([[0, 5]]), None, n=3), ValueError,
         r"graph holds the node index 5, outside 0\.\.2"),
        (lambda: api.connected_components(np.array([[0, 2**64 - 1]], np.uint64), None, n=3),
         ValueError, r"graph holds the node index 18446744073709551615, outside 0\.\.2"),
        (lambda: api.connected_components(np.array([[0, 2**31 - 1]]), None), ValueError,
         r"graph holds the node index 2147483647, outside 0\.\.2147483646"),
        (lambda: api.connected_components(np.array([[0, 1]]), [True, False, True, False],
                                          n=3), ValueError,
         r"labelled must have one entry per node of graph \(3\), got shape \(4,\)"),
        (lambda: api.connected_components(np.array([[0, 1]]), [2]), ValueError,
         r"labelled holds the node index 2, outside 0\.\.1"),
        *[(lambda c=c: api.connected_components(FakeSparse((2, 2), [0, 1, 2], [1, 5], [1, 1]),
                                                connection=c),
           ValueError, r"graph holds the neighbour index 5, outside 0\.\.1")
          for c in ("weak", "rows")],
        (lambda: api.connected_components(PATH, connection="strong"), ValueError,
         r'connection must be "weak" or "rows", got \'strong\''),
        (lambda: api.connected_components(
            PATH, SimpleNamespace(n=4, labeled_indices=np.array([1]), labeled_count=-1)),
         ValueError, r"labelled\.labeled_count must be 0 or more, got -1"),
        # n taken from labelled, and said so
        (lambda: api.connected_components(np.array([[0, 4]]), [True, False, False, False]),
         ValueError, r"graph holds the node index 4, outside 0\.\.3 \(n is the length of the "
                     r"mask labelled\)"),
        (lambda: api.connected_components(np.array([[0, 4]]), AlgorithmInput(4, [0])),
         ValueError, r"graph holds the node index 4, outside 0\.\.3 \(n is labelled\.n\)"),
        (lambda: api.connected_components(RowsOnly([[1], [4], []]), [False, True, False]),
         ValueError, r"neighbour row of node 1 holds 4 at position 0, outside 0\.\.2 \(n is the "
                     r"length of the mask labelled\)"),
        (lambda: api.connected_components(np.array([[0, 4]]), None, n=4), ValueError,
         r"graph holds the node index 4, outside 0\.\.3$"),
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
        (lambda: api.refine_clusters(sparse.csr_array(POINTS), [0, 0, 1, 1]), TypeError,
         r"points must be a dense array, got the sparse csr_array: call its toarray\(\)"),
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

    found = api.connected_components(blobs["graph"], labelled, connection="rows")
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
    for other in (found, api.connected_components(blobs["graph"], mask, connection="rows"),
                  api.connected_components(blobs["connections"], labelled, connection="rows"),
                  api.connected_components(blobs["graph"], AlgorithmInput(n, labelled),
                                           connection="rows")):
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


# --------------------------------------------- both paths, one answer
#
# Whole arrays (sparse matrices, GraphWrapper itself) take the array
# kernels; a GraphWrapper subclass is asked row by row.  The two must agree.


@st.composite
def row_graphs(draw, max_nodes=24):
    """Neighbour rows of up to `max_nodes` nodes: directed, with self-loops and
    repeats, so the breadth-first order has every chance to differ."""
    n = draw(st.integers(0, max_nodes))
    ids = st.integers(0, n - 1) if n else st.nothing()
    rows = [draw(st.lists(ids, max_size=5)) for _ in range(n)]
    return rows


def canonical(rows):
    return [sorted(set(r)) for r in rows]


def csr_of(rows, weights=None):
    indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    indices = np.array([v for r in rows for v in r], np.int64)
    data = np.ones(indices.size) if weights is None else np.concatenate(
        [np.asarray(w, np.float32) for w in weights] or [np.zeros(0, np.float32)])
    n = len(rows)
    return sparse.csr_array((data, indices, indptr), shape=(n, n))


def assert_same_components(got, want):
    assert got.members == want.members
    for field in ("has_label", "component_of", "node_has_label"):
        a, b = getattr(got, field), getattr(want, field)
        assert a.dtype == b.dtype, field
        np.testing.assert_array_equal(a, b, err_msg=field)


@settings(max_examples=200, deadline=None)
@given(row_graphs(), st.data())
def test_components_are_the_same_on_both_paths(rows, data):
    n = len(rows)
    labelled = data.draw(st.lists(st.integers(0, n - 1), max_size=4) if n else st.just([]))
    want = api.connected_components(Rows.from_rows(rows, np.int64), labelled)
    got = api.connected_components(GraphWrapper.from_rows(rows, np.int64), labelled)
    assert_same_components(got, want)
    assert got == want
    # A sparse matrix is read in canonical form: the callback path on the
    # sorted, repeat-free rows.
    tidy = api.connected_components(Rows.from_rows(canonical(rows), np.int64), labelled)
    assert_same_components(api.connected_components(csr_of(rows), labelled), tidy)
    mask = np.zeros(n, bool)
    mask[labelled] = True
    assert_same_components(api.connected_components(csr_of(rows), mask), tidy)


WEIGHTS = st.sampled_from([0.0, 1e-30, 0.25, 0.5, 1.0, 1.0, 2.0, 3.0, 1e30, np.inf])


@settings(max_examples=200, deadline=None)
@given(row_graphs(), st.data())
def test_propagation_is_the_same_on_both_paths(rows, data):
    n = len(rows)
    weights = [data.draw(st.lists(WEIGHTS, min_size=len(r), max_size=len(r))) for r in rows]
    labels = data.draw(st.lists(st.sampled_from([-1, -1, -1, 0, 1, 2]), min_size=n, max_size=n))
    options = {"max_iterations": data.draw(st.integers(0, 12)),
               "tolerance": data.draw(st.sampled_from([0.0, 1e-3, 0.5, 4.0]))}
    want = api.propagate_labels(Rows.from_rows(rows, np.int64), labels,
                                Rows.from_rows(weights, np.float32), **options)
    got = api.propagate_labels(GraphWrapper.from_rows(rows, np.int64), labels,
                               GraphWrapper.from_rows(weights, np.float32), **options)
    np.testing.assert_array_equal(got, want)
    unit = api.propagate_labels(Rows.from_rows(rows, np.int64), labels, **options)
    np.testing.assert_array_equal(
        api.propagate_labels(GraphWrapper.from_rows(rows, np.int64), labels, **options), unit)
    # float32 values in a sparse matrix, once duplicates can no longer differ
    tidy = canonical(rows)
    tidy_weights = [[1.0] * len(r) for r in tidy]
    np.testing.assert_array_equal(
        api.propagate_labels(csr_of(tidy, tidy_weights).astype(np.float32), labels, **options),
        api.propagate_labels(Rows.from_rows(tidy, np.int64), labels,
                             Rows.from_rows(tidy_weights, np.float32), **options))


@pytest.mark.parametrize("entry", [2**32 + 1, 2**40, -(2**32), 3, -1])
@pytest.mark.parametrize("cls", [GraphWrapper, Rows])
def test_neighbour_outside_the_nodes_fails_on_every_path(cls, entry):
    # Read in its low 32 bits, 2**32 + 1 would be node 1 and 2**40 node 0.
    graph = cls.from_rows([[entry], [0], []], np.int64)
    message = rf"neighbour row of node 0 holds {entry} at position 0, outside 0\.\.2"
    with pytest.raises(ValueError, match=message):
        api.connected_components(graph, [1])
    with pytest.raises(ValueError, match=message):
        api.propagate_labels(graph, [-1, 0, -1])


# ---------------------------------------------------- canonical sparse


def test_sparse_input_is_read_in_canonical_form():
    # Node 2's row holds node 1 (label 3) at 1.5 and node 0 (label 7) twice
    # at 1.0.  Summed, as SciPy reads it, node 0 sits at 2.0 and pulls
    # 0.25 against 0.44; as two edges it would pull 2.0.
    duplicated = sparse.csr_array(
        (np.array([1.5, 1.0, 1.0]), np.array([1, 0, 0]), np.array([0, 0, 0, 3])), shape=(3, 3))
    assert api.propagate_labels(duplicated, [7, 3, -1])[2] == 3
    # Stored as [1, 0] with equal pulls, node 0's label comes first once
    # the columns are sorted.
    unsorted = sparse.csr_array(
        (np.ones(2), np.array([1, 0]), np.array([0, 0, 0, 2])), shape=(3, 3))
    before = unsorted.indices.copy()
    assert api.propagate_labels(unsorted, [7, 3, -1])[2] == 7
    assert api.connected_components(unsorted.T.tocsr() + unsorted, None,
                                    connection="rows").members == [[0, 2, 1]]
    np.testing.assert_array_equal(unsorted.indices, before)  # the caller's matrix as it was
    for matrix in (duplicated, unsorted):
        tidy = matrix.copy()
        tidy.sum_duplicates()
        np.testing.assert_array_equal(api.propagate_labels(matrix, [7, 3, -1]),
                                      api.propagate_labels(tidy, [7, 3, -1]))


def test_float64_weights_keep_their_precision():
    # 1e-50 and 1e-60 are both 0 in float32, where they tie and the first
    # label wins; in float64 the nearer node 1 pulls harder.
    rows, cols = [2, 2], [0, 1]
    graph = sparse.csr_array((np.array([1e-50, 1e-60]), (rows, cols)), shape=(3, 3))
    assert api.propagate_labels(graph, [4, 9, -1])[2] == 9
    as_float32 = graph.astype(np.float32)
    assert api.propagate_labels(as_float32, [4, 9, -1])[2] == 4
    contract = np.array([4, 9, -1], np.int32)
    _native("propagate")(GraphWrapper.neighbours_from_csr(graph),
                         GraphWrapper.weights_from_csr(graph), contract)
    np.testing.assert_array_equal(api.propagate_labels(as_float32, [4, 9, -1]), contract)
    wrapped = GraphWrapper(graph.indptr, graph.data)
    assert api.propagate_labels(GraphWrapper.neighbours_from_csr(graph), [4, 9, -1],
                                weights=wrapped)[2] == 9


# ------------------------------------------------------ sweep counts

ASCENDING = [[], [0], [1]]
DESCENDING = [[1], [2], []]


@pytest.mark.parametrize(
    "rows, labels, options, whole, by_rows",
    [
        # Both free nodes labelled in sweep 1; sweep 2 labels nothing and
        # asks for no row.
        (ASCENDING, [5, -1, -1], {}, 2, 1),
        (DESCENDING, [-1, -1, 5], {}, 3, 2),
        # Node 2 is never reached: both paths run its rows a second time.
        ([[], [0], []], [5, -1, -1], {}, 2, 2),
        (ASCENDING, [5, -1, -1], {"max_iterations": 0}, 0, 0),
        (DESCENDING, [-1, -1, 5], {"max_iterations": 1}, 1, 1),
        # A tolerance of 0 never stops the sweeps, but a sweep that labels
        # nothing does, on the array path.
        ([[], [0], []], [5, -1, -1], {"tolerance": 0.0, "max_iterations": 50}, 2, 50),
        # Every node labelled: both end after a first sweep that had nothing
        # to do, whatever the limit.
        ([[1], [0], []], [1, 2, 3], {"tolerance": 0.0, "max_iterations": 10**15}, 1, 0),
    ],
)
def test_the_sweep_count(rows, labels, options, whole, by_rows):
    want = api.propagate_labels(GraphWrapper.from_rows(rows, np.int64), labels, **options)
    for cls, count in ((GraphWrapper, whole), (Rows, by_rows)):
        got, n_iter = api.propagate_labels(cls.from_rows(rows, np.int64), labels,
                                           return_n_iter=True, **options)
        np.testing.assert_array_equal(got, want)
        assert (type(n_iter), n_iter) == (int, count), cls.__name__


# ------------------------------------------------------- edge arrays


def test_edge_arrays_number_components_by_their_lowest_node(blobs):
    graph = blobs["graph"]
    coo = sparse.triu(graph, k=1).tocoo()
    edges = np.column_stack([coo.col, coo.row])  # each edge once, the wrong way round
    n = graph.shape[0]
    labelled = [3, 45]
    found = api.connected_components(edges, labelled, n=n)
    by_rows = api.connected_components(graph, labelled)
    # The same components, numbered by their lowest node (as the search
    # finds them) and listed in ascending order.
    assert found.members == [sorted(m) for m in by_rows.members]
    np.testing.assert_array_equal(found.component_of, by_rows.component_of)
    np.testing.assert_array_equal(found.has_label, by_rows.has_label)
    np.testing.assert_array_equal(found.node_has_label, by_rows.node_has_label)
    assert found.component_of.dtype == np.int32
    for threads in (2, 8, -1):
        assert api.connected_components(edges, labelled, n=n, n_jobs=threads) == found
    for dtype in (np.int32, np.uint16, np.uint64):
        assert api.connected_components(edges.astype(dtype), labelled, n=n) == found
    assert api.connected_components(np.asfortranarray(edges), labelled, n=n) == found


@pytest.mark.parametrize(
    "edges, labelled, n, members",
    [
        (np.zeros((0, 2), np.int64), None, None, []),
        (np.zeros((0, 2), np.int64), None, 2, [[0], [1]]),
        (np.array([[3, 1], [1, 1], [3, 1]]), None, None, [[0], [1, 3], [2]]),
        # n from the mask or the AlgorithmInput, then from the largest id
        (np.array([[0, 1]]), [False, False, True], None, [[0, 1], [2]]),
        (np.array([[0, 1]]), AlgorithmInput(3, [2]), None, [[0, 1], [2]]),
        (np.array([[2, 0]], np.int8), [2], None, [[0, 2], [1]]),
    ],
)
def test_edge_array_node_counts(edges, labelled, n, members):
    found = api.connected_components(edges, labelled, n=n)
    assert found.members == members
    assert found.component_of.size == sum(map(len, members))


# ------------------------------------------------------- the result type


def test_components_behave_as_the_named_tuple_did():
    found = api.connected_components(PATH, [1])
    members, has_label, component_of, node_has_label = found
    assert members == [[0, 1, 2, 3]] and len(found) == 4
    assert found[0] is found.members and found[-1] is found.node_has_label
    assert found[1:3] == (found.has_label, found.component_of)
    assert found == api.connected_components(PATH, [3])
    assert found == (members, has_label, component_of, node_has_label)
    assert found != api.connected_components(PATH, None)
    assert found != "something else"
    assert repr(found) == "Components(n_components=1, n_nodes=4, labelled_components=1)"
    match found:
        case api.Components(members=[[first, *_]]):
            assert first == 0
    with pytest.raises(AttributeError):
        found.members = []
    with pytest.raises(TypeError):
        hash(found)
    lazy = api.connected_components(np.array([[1, 0]]), None)
    assert pickle.loads(pickle.dumps(lazy)) == lazy
    assert api.Components(*found) == found


def _python_blocks():
    # Counted through tracemalloc rather than sys.getallocatedblocks(), which
    # knows only pymalloc's blocks and reads 0 under PYTHONMALLOC=malloc (the
    # sanitizer run).  Domain 0 is the interpreter's own; NumPy's array data
    # is traced in a domain of its own.
    snapshot = tracemalloc.take_snapshot()
    return len(snapshot.filter_traces([tracemalloc.DomainFilter(True, 0)]).traces)


@pytest.mark.parametrize("form", ["csr", "edges"])
def test_the_arrays_come_without_a_python_object_per_node(form):
    n = 200_000
    path = np.column_stack([np.arange(n - 1), np.arange(1, n)])
    if form == "csr":
        graph = sparse.coo_array((np.ones(n - 1), (path[:, 0], path[:, 1])), shape=(n, n))
        graph = (graph + graph.T).tocsr()
    else:
        graph = path
    api.connected_components(graph, [0])  # the kernels imported and warm
    tracemalloc.start()
    try:
        before = _python_blocks()
        found = api.connected_components(graph, [0])
        assert found.has_label.tolist() == [True] and found.component_of[-1] == 0
        assert _python_blocks() - before < 1_000
        assert found.members[0][:3] == [0, 1, 2]
        assert _python_blocks() - before > n // 2  # small ints are shared
    finally:
        tracemalloc.stop()


# ------------------------------------------- every entry links both ways


def scipy_weak(matrix):
    from scipy.sparse.csgraph import connected_components

    return connected_components(matrix, connection="weak")


@settings(max_examples=300, deadline=None)
@given(row_graphs(max_nodes=40), st.data())
def test_weak_components_equal_scipys_on_directed_graphs(rows, data):
    n = len(rows)
    labelled = data.draw(st.lists(st.integers(0, n - 1), max_size=4) if n else st.just([]))
    matrix = csr_of(rows)
    count, labels = scipy_weak(matrix)
    want_has_label = np.zeros(count, dtype=bool)
    want_has_label[labels[labelled]] = True
    threads = data.draw(st.sampled_from([None, 2, 4]))
    for graph in (matrix, matrix.tocoo(), matrix.tocsc(), GraphWrapper.from_rows(rows, np.int64),
                  Rows.from_rows(rows, np.int64), RowsOnly(rows)):
        found = api.connected_components(graph, labelled, n=n, n_jobs=threads)
        assert found.n_components == count
        np.testing.assert_array_equal(found.component_of, labels)
        assert found.component_of.dtype == np.int32
        np.testing.assert_array_equal(found.has_label, want_has_label)
        np.testing.assert_array_equal(found.node_has_label, want_has_label[labels])
        # Components by their lowest node, each listing its nodes ascending.
        assert found.members == [np.flatnonzero(labels == c).tolist() for c in range(count)]
    # The same graph as edges, one per stored entry.
    coo = matrix.tocoo()
    edges = np.column_stack([coo.row, coo.col])
    assert api.connected_components(edges, labelled, n=n) == found


def test_a_directed_neighbour_graph_gets_scipys_split():
    from sklearn.datasets import load_digits
    from sklearn.neighbors import kneighbors_graph

    graph = kneighbors_graph(load_digits().data, 1)
    count, labels = scipy_weak(graph)
    found = api.connected_components(graph)
    assert found.n_components == count == 397
    np.testing.assert_array_equal(found.component_of, labels)
    # Following each row as given, a node reaches only its one neighbour's
    # chain, and the split depends on the order of the nodes.
    assert api.connected_components(graph, connection="rows").n_components == 1031


@pytest.mark.parametrize("cls", [GraphWrapper, Rows])
def test_rows_followed_as_given_by_name(cls):
    # 1 -> 0 and 2 -> 3 only: node 0 reaches nothing, node 2 reaches 3.
    rows = [[], [0], [3], []]
    weak = api.connected_components(cls.from_rows(rows, np.int64), [3])
    assert weak.members == [[0, 1], [2, 3]]
    np.testing.assert_array_equal(weak.has_label, [False, True])
    by_rows = api.connected_components(cls.from_rows(rows, np.int64), [3], connection="rows")
    assert by_rows.members == [[0], [1], [2, 3]]
    np.testing.assert_array_equal(by_rows.has_label, [False, False, True])
    assert api.connected_components(csr_of(rows), [3], connection="rows") == by_rows


def test_the_result_prints_counts_not_members():
    path = np.column_stack([np.arange(99_999), np.arange(1, 100_000)])
    found = api.connected_components(path, [5], n=200_000)
    assert repr(found) == "Components(n_components=100001, n_nodes=200000, labelled_components=1)"
    assert found.n_components == 100_001


def test_dir_lists_the_public_names_only():
    assert dir(korlith) == sorted(set(korlith.__all__) | {"__version__"})
    for name in ("Any", "TYPE_CHECKING", "annotations"):
        assert name not in dir(korlith)


# ------------------------------------------------- edges as users hold them

EDGES = np.array([[0, 2], [2, 1], [3, 4]])
PAIRS = pa.list_(pa.int64(), 2)


@pytest.mark.parametrize(
    "graph",
    [
        pd.DataFrame({"u": [0, 2, 3], "v": [2, 1, 4]}),
        pd.DataFrame({"u": pd.array([0, 2, 3], dtype="Int64"),
                      "v": pd.array([2, 1, 4], dtype="UInt8")}),
        pd.DataFrame({"u": [0, 2, 3], "v": [2, 1, 4]}, dtype="int32[pyarrow]"),
        pa.table({"u": [0, 2, 3], "v": pa.array([2, 1, 4], pa.uint16())}),
        pa.record_batch({"u": [0, 2, 3], "v": [2, 1, 4]}),
        pa.chunked_array([[0, 2], [3]]).combine_chunks() and pa.Table.from_arrays(
            [pa.chunked_array([[0, 2], [3]]), pa.chunked_array([[2], [1, 4]])], ["u", "v"]),
        [[0, 2], [2, 1], [3, 4]],
        ((0, 2), (2, 1), (3, 4)),
        [(np.int64(0), 2), (2, 1), (3, 4)],
        pa.array([[0, 2], [2, 1], [3, 4]], PAIRS),
        pa.array([[9, 9], [0, 2], [2, 1], [3, 4]], pa.list_(pa.int32(), 2)).slice(1),
        pa.chunked_array([pa.array([[0, 2]], PAIRS), pa.array([[2, 1], [3, 4]], PAIRS)]),
    ],
    ids=["frame", "nullable-frame", "arrow-frame", "table", "record-batch", "chunked-table",
         "list", "tuple", "mixed-list", "fixed-size-lists", "sliced-lists", "chunked-lists"],
)
@pytest.mark.parametrize("n", [None, 6])
def test_edges_in_every_form_users_hold(graph, n):
    want = api.connected_components(EDGES, [1], n=n)
    got = api.connected_components(graph, [1], n=n)
    assert got == want
    assert got.members == ([[0, 1, 2], [3, 4]] + ([[5]] if n else []))


def test_an_empty_list_is_no_edges():
    assert api.connected_components([], n=2).members == [[0], [1]]
    assert api.connected_components(pd.DataFrame({"u": [], "v": []}, dtype=int)).members == []


@pytest.mark.parametrize(
    "graph, error, message",
    [
        (pa.array([0, 1, 2]), TypeError,
         r"graph as a pyarrow array must hold fixed-size lists of 2, .* got type int64; "
         r"graph must be a SciPy sparse matrix, an \(m, 2\) array of integer edges"),
        (pa.array([[0, 1, 2]], pa.list_(pa.int64(), 3)), TypeError,
         r"must hold fixed-size lists of 2"),
        (pa.array([[0, 1]]), TypeError, r"got type list<item: int64>"),
        (pd.Series([0, 1]), TypeError,
         r"graph must be a SciPy sparse matrix, .* \(m, 2\) .* DataFrame .* pyarrow Table.* "
         r"to_numpy\(i\) method, got Series"),
        ({0: [1]}, TypeError, r"graph must be a SciPy sparse matrix, .* got dict"),
        (pd.DataFrame({"u": [0], "v": [1], "w": [2]}), ValueError,
         r"graph as a DataFrame of edges must have two columns, got 3: \['u', 'v', 'w'\]"),
        (pa.table({"u": [0]}), ValueError,
         r"graph as a Table of edges must have two columns, got 1: \['u'\]"),
        (pd.DataFrame({"u": [0], "v": [1.0]}), TypeError,
         r"graph must hold integer node ids, got column 'v' of dtype float64"),
        (pd.DataFrame({"u": [True], "v": [1]}), TypeError, r"got column 'u' of dtype bool"),
        (pa.table({"u": ["0"], "v": [1]}), TypeError, r"got column 'u' of type string"),
        (pa.array([[0.0, 1.0]], pa.list_(pa.float64(), 2)), TypeError,
         r"graph must hold integer node ids, got lists of double"),
        ([[0, 1], [2]], ValueError, r"graph as a list of edges must hold \(u, v\) pairs"),
        ([[0, 1, 2]], ValueError, r"graph as an edge array must have shape \(m, 2\)"),
        ([["a", 1]], TypeError, r"graph as an edge array must hold integer node ids"),
        ([[0, 1.5]], TypeError, r"graph as an edge array must hold integer node ids"),
    ],
)
def test_other_forms_are_refused_with_the_forms_graph_takes(graph, error, message):
    with pytest.raises(error, match=message):
        api.connected_components(graph)


@pytest.mark.parametrize(
    "graph, labelled, message",
    [
        (pd.DataFrame({"u": [0, 2, np.nan], "v": [2, 1, 4]}), None,
         r"graph holds a missing value in column 'u' at position 2"),
        (pd.DataFrame({"u": [0, 2, 3], "v": pd.array([2, None, 4], dtype="Int64")}), None,
         r"graph holds a missing value in column 'v' at position 1"),
        (pa.table({"src": [0, 2, 3], "dst": [2, 1, None]}), None,
         r"graph holds a missing value in column 'dst' at position 2"),
        (pa.array([[0, 2], None, [3, 4]], PAIRS), None, r"graph holds a missing edge at position 1"),
        (pa.array([[0, 2], [2, 1], [3, None]], PAIRS), None,
         r"graph holds a missing value in column 1 at position 2"),
        ([[0, 2], [None, 1]], None, r"graph holds a missing value in column 0 at position 1"),
        (np.array([[0, 2], [2, np.nan]]), None,
         r"graph holds a missing value in column 1 at position 1"),
        (EDGES, [0, np.nan], r"labelled holds a missing value at position 1"),
        (EDGES, pd.array([0, None], dtype="Int64"),
         r"labelled holds a missing value at position 1"),
        (PATH, [0, None], r"labelled holds a missing value at position 1"),
    ],
)
def test_a_missing_value_is_refused_by_name_column_and_position(graph, labelled, message):
    with pytest.raises(ValueError, match=message):
        api.connected_components(graph, labelled)


def bad_csr(indptr, fmt):
    if fmt == "fake":  # what SciPy's own constructor would refuse
        return FakeSparse((3, 3), indptr, [1, 0, 2], np.ones(3))
    cls = sparse.csr_array if fmt == "csr" else sparse.csc_array
    return cls((np.ones(3), np.array([1, 0, 2]), np.array(indptr)), shape=(3, 3))


@pytest.mark.parametrize(
    "indptr, fmt, message",
    [
        ([0, 2, 1, 3], "csr", r"graph\.indptr must not decrease, but indptr\[1\] is 2 and "
                              r"indptr\[2\] is 1"),
        ([0, 2, 1, 3], "csc", r"graph\.indptr must not decrease"),
        ([1, 2, 2, 3], "fake", r"graph\.indptr must start at 0, got 1"),
        ([0, 1, 2, 5], "fake", r"graph\.indptr ends at 5, past the 3 stored entries"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda g: api.connected_components(g),
        lambda g: api.connected_components(g, connection="rows"),
        lambda g: api.propagate_labels(g, [0, -1, -1]),
    ],
    ids=["weak", "rows", "propagate"],
)
def test_indptr_is_checked_before_scipy_reads_it(indptr, fmt, message, call):
    try:
        graph = bad_csr(indptr, fmt)
    except ValueError:
        pytest.fail("SciPy itself refused the matrix: the fixture shows nothing")
    with pytest.raises(ValueError, match=message):
        call(graph)


# ------------------------------------------------ the weak kernel itself


def weak_kernel(*args, **kwargs):
    from korlith._kernels import csr_weak_components

    return csr_weak_components(*args, **kwargs)


@pytest.mark.parametrize(
    "indptr, indices, message",
    [
        ([1, 2, 3], [1, 0, 0], r"indptr must start at 0, got 1"),
        ([0, 2, 1, 3], [1, 0, 2], r"indptr must not decrease, but indptr\[1\] is 2 and "
                                  r"indptr\[2\] is 1"),
        ([0, 1, 4], [1, 0, 0], r"indptr\[2\] is 4, past the end of indices"),
        ([0, 1, 2], [1, 2], r"indices holds the node index 2 at position 1, outside 0\.\.1"),
        ([0, 1, 2], [1, -1], r"indices holds the node index -1 at position 1, outside 0\.\.1"),
        ([0, 1, 2], [2**32, 0], r"indices holds the node index 4294967296 at position 0"),
        ([], [], r"indptr must hold at least one entry"),
    ],
)
@pytest.mark.parametrize("n_jobs", [1, 4])
def test_the_weak_kernel_checks_every_bound_it_reads(indptr, indices, message, n_jobs):
    with pytest.raises(ValueError, match=message):
        weak_kernel(np.array(indptr, np.int64), np.array(indices, np.int64), n_jobs=n_jobs)


def test_the_weak_kernel_on_many_threads_gives_the_same_bytes():
    # Enough entries that several threads link them at once.
    rng = np.random.default_rng(3)
    n, m = 200_000, 600_000
    graph = sparse.csr_array((np.ones(m), (rng.integers(0, n, m), rng.integers(0, n, m))),
                             shape=(n, n))
    mask = rng.random(n) < 0.01
    want_of, want_flags = weak_kernel(graph.indptr, graph.indices, mask)
    np.testing.assert_array_equal(want_of, scipy_weak(graph)[1])
    for threads in (2, 3, 8):
        got_of, got_flags = weak_kernel(graph.indptr, graph.indices, mask, n_jobs=threads)
        np.testing.assert_array_equal(got_of, want_of)
        np.testing.assert_array_equal(got_flags, want_flags)


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_the_weak_kernel_survives_arrays_changed_during_the_call(n_jobs):
    import threading

    rng = np.random.default_rng(4)
    n, m = 100_000, 400_000
    graph = sparse.csr_array((np.ones(m), (rng.integers(0, n, m), rng.integers(0, n, m))),
                             shape=(n, n))
    indptr, indices = graph.indptr.astype(np.int64), graph.indices.astype(np.int64)
    stop = threading.Event()

    def scribble():
        values = np.array([-1, n, 2**40, -(2**40), m * 2], np.int64)
        while not stop.is_set():
            at = rng.integers(0, indices.size, 64)
            indices[at] = values[rng.integers(0, values.size, 64)]
            indptr[rng.integers(1, n, 4)] = values[rng.integers(0, values.size, 4)]

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(20):
            try:
                component_of, has_label = weak_kernel(indptr, indices, n_jobs=n_jobs)
            except ValueError as error:
                assert "indices" in str(error) or "indptr" in str(error)
            else:
                assert component_of.shape == (n,)
                assert 0 <= component_of.min() and component_of.max() < has_label.size
    finally:
        stop.set()
        writer.join()

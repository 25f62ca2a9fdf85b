import os
import subprocess
import sys

import numpy as np
import pytest

from korlith.graphs import AlgorithmInput, GraphWrapper, _AlgorithmInput, knn_graph

ROWS = [[3, 1], [], [0, 2, 4], [7]]


@pytest.mark.parametrize("dtype", [np.int64, np.float32])
def test_from_rows_serves_each_row(dtype):
    g = GraphWrapper.from_rows(ROWS, dtype)
    assert len(g) == len(ROWS)
    for i, row in enumerate(ROWS):
        got = g.to_numpy(i)
        assert isinstance(got, np.ndarray)
        assert got.dtype == dtype and got.flags.c_contiguous
        np.testing.assert_array_equal(got, np.asarray(row, dtype=dtype))


@pytest.mark.parametrize(
    "factory, attr, dtype",
    [
        (GraphWrapper.neighbours_from_csr, "indices", np.int64),
        (GraphWrapper.weights_from_csr, "data", np.float32),
        (lambda m: GraphWrapper.from_csr(m, "neighbours"), "indices", np.int64),
        (lambda m: GraphWrapper.from_csr(m, "weights"), "data", np.float32),
    ],
)
def test_from_csr_converts_rows(factory, attr, dtype):
    from scipy import sparse
    m = sparse.random(9, 7, density=0.4, format="csr", random_state=1, dtype=np.float64)
    g = factory(m)
    assert len(g) == 9
    for i in range(9):
        row = g.to_numpy(i)
        assert row.dtype == dtype
        expected = getattr(m, attr)[m.indptr[i]:m.indptr[i + 1]]
        np.testing.assert_allclose(row, expected.astype(dtype))


@pytest.mark.parametrize(
    "indptr, data, error",
    [
        ([1, 2], [0, 0], ValueError),
        ([0, 2, 1], [0, 0], ValueError),
        ([0, 3], [0, 0], ValueError),
        ([0.0, 2.0], [0, 0], TypeError),
    ],
)
def test_rejects_inconsistent_indptr(indptr, data, error):
    with pytest.raises(error):
        GraphWrapper(np.asarray(indptr), np.asarray(data, dtype=np.int64))
    with pytest.raises(ValueError):
        GraphWrapper.from_csr(None, "edges")


@pytest.mark.parametrize(
    "indices, count, want_count",
    [([4, 0, 2], None, 3), ((1,), 1, 1), ([], None, 0), (None, None, 0), ([5, 6], 1, 1)],
)
def test_algorithm_input(indices, count, want_count):
    assert _AlgorithmInput is AlgorithmInput
    x = AlgorithmInput(10, indices, count)
    assert x.n == 10 and x.labeled_count == want_count
    if indices is None:
        assert x.labeled_indices is None
    else:
        li = x.labeled_indices
        assert li.dtype == np.int64 and li.flags.c_contiguous and li.flags.writeable
        np.testing.assert_array_equal(li, np.asarray(indices, dtype=np.int64))


@pytest.mark.parametrize("symmetric", [True, False])
def test_knn_graph(symmetric):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    X[10] = X[11] = X[12]  # duplicates: zero-distance edges must survive
    k = 4
    conn, w = knn_graph(X, k, symmetric=symmetric)
    assert len(conn) == len(w) == len(X)
    edges = {}
    for i in range(len(X)):
        nbrs, dists = conn.to_numpy(i), w.to_numpy(i)
        assert nbrs.dtype == np.int64 and dists.dtype == np.float32
        assert i not in nbrs and len(set(nbrs.tolist())) == len(nbrs)
        assert len(nbrs) >= k if symmetric else len(nbrs) == k
        np.testing.assert_allclose(dists, np.linalg.norm(X[nbrs] - X[i], axis=1), atol=1e-5)
        edges.update({(i, int(j)): float(d) for j, d in zip(nbrs, dists)})
    assert {(10, 11), (11, 12)} <= set(edges) | {(j, i) for i, j in edges}
    if symmetric:
        assert all(edges.get((j, i)) == d for (i, j), d in edges.items())


def test_knn_graph_rejects_bad_k():
    with pytest.raises(ValueError):
        knn_graph(np.zeros((5, 2)), 5)


def test_import_pulls_in_only_numpy():
    code = (
        "import sys, korlith.graphs; "
        "bad = [m for m in ('sklearn', 'scipy') if m in sys.modules]; "
        "sys.exit(f'imported {bad}' if bad else 0)"
    )
    # The child must resolve korlith exactly as this process did.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-P", "-c", code], env=env, check=True)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: GraphWrapper.from_rows([[1.5]], np.int64), ValueError,
         r"rows\[0\] must hold whole numbers, got 1\.5"),
        (lambda: GraphWrapper.from_rows([[0], [np.nan]], np.int64), ValueError,
         r"rows\[1\] must hold whole numbers, got nan"),
        (lambda: GraphWrapper.from_rows([[2**40]], np.int32), ValueError,
         r"rows\[0\] holds 1099511627776, which int32 cannot hold"),
        (lambda: GraphWrapper.from_rows([[1e19]], np.int64), ValueError,
         r"rows\[0\] holds 1e\+19, which int64 cannot hold"),
        (lambda: AlgorithmInput(3, [1.7]), ValueError,
         r"labeled_indices must hold whole numbers, got 1\.7"),
        (lambda: AlgorithmInput(3, ["0"]), TypeError,
         r"labeled_indices must hold integers, got array of shape \(1,\) and dtype <U1"),
        (lambda: AlgorithmInput(3.0, None), TypeError, r"n must be an integer, got float"),
        (lambda: AlgorithmInput(5, [1], -1), ValueError,
         r"labeled_count must be 0 or more, got -1"),
        (lambda: AlgorithmInput(-1, None), ValueError, r"n must be 0 or more, got -1"),
        (lambda: GraphWrapper.from_csr(np.eye(3), "neighbours"), TypeError,
         r"matrix must be a SciPy sparse matrix or array, got array of shape \(3, 3\)"),
        (lambda: knn_graph(np.zeros((5, 2)), 1.0), TypeError, r"k must be an integer, got float"),
        (lambda: knn_graph(np.zeros((5, 2)), 5), ValueError,
         r"k must satisfy 1 <= k < n_samples=5, got 5"),
        (lambda: knn_graph(np.zeros(5), 1), ValueError, r"Expected 2D array"),
    ],
)
def test_bad_input_is_refused_by_name(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_from_csr_checks_indptr_before_scipy_reads_it():
    from scipy import sparse
    matrix = sparse.csc_array((np.ones(3), np.array([1, 0, 2]), np.array([0, 2, 1, 3])),
                              shape=(3, 3))
    with pytest.raises(ValueError, match=r"matrix\.indptr must not decrease, but indptr\[1\] "
                                         r"is 2 and indptr\[2\] is 1"):
        GraphWrapper.neighbours_from_csr(matrix)


def test_knn_graph_refuses_sparse_points_by_name():
    from scipy import sparse
    with pytest.raises(TypeError, match=r"Sparse data was passed for X"):
        knn_graph(sparse.eye(5, format="csr"), 1)


def test_whole_numbers_are_taken_in_any_form():
    g = GraphWrapper.from_rows([[1.0, 2], np.array([3], np.uint8), [True]], np.int64)
    np.testing.assert_array_equal(g.data, [1, 2, 3, 1])
    np.testing.assert_array_equal(AlgorithmInput(5, [4.0, 2.0]).labeled_indices, [4, 2])


def test_the_whole_arrays_are_there_read_only():
    rows = [[3, 1], [], [0, 2]]
    indptr = np.array([0, 2, 2, 4], np.int32)
    data = np.array([3, 1, 0, 2], np.int64)
    g = GraphWrapper(indptr, data)
    assert g.indptr.dtype == np.int64
    np.testing.assert_array_equal(g.indptr, indptr)
    np.testing.assert_array_equal(g.data, [v for r in rows for v in r])
    for array in (g.indptr, g.data, g.to_numpy(0)):
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 7
    indptr[1] = 1  # the wrapper holds its own row starts
    np.testing.assert_array_equal(g.to_numpy(0), [3, 1])
    data[0] = 9  # and its own rows
    np.testing.assert_array_equal(g.to_numpy(0), [3, 1])
    assert not np.shares_memory(g.data, data)


@pytest.mark.parametrize("source", [lambda a: a, memoryview, lambda a: a[::-1][::-1]],
                         ids=["array", "buffer", "view"])
def test_rows_given_in_any_form_are_owned(source):
    data = np.array([3, 1, 0, 2], np.int64)
    g = GraphWrapper([0, 2, 2, 4], source(data))
    data[:] = -1
    np.testing.assert_array_equal(g.data, [3, 1, 0, 2])

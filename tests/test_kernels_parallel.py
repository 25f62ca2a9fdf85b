"""The parallel paths of the edge kernels, on graphs small enough to check.

The kernels keep to one thread below tens of thousands of edges per thread;
`_set_thresholds` lowers that to a few, so that these small graphs take the
compare-and-swap linking and the parallel reset and flatten.  The graphs are
the shapes where threads meet on the same roots: a star (every edge on one
hub), paths (every link lengthens one chain), one giant component, and many
tiny ones.  Every thread count must give the same bytes as one thread, and
those must be the smallest id of each component.  `make test-tsan` runs this
file under ThreadSanitizer.
"""

import numpy as np
import pytest

from korlith import _kernels as kernels


@pytest.fixture
def parallel_paths():
    old = kernels._set_thresholds(edges_per_thread=8, nodes_per_thread=8,
                                  edges_between_checks=1000)
    yield
    kernels._set_thresholds(*old)


def reference_roots(edges, n):
    """The smallest id of each node's component, by a plain serial union-find."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for u, v in edges.tolist():
        a, b = find(u), find(v)
        parent[max(a, b)] = min(a, b)
    return np.array([find(v) for v in range(n)], np.int64)


def star(rng, n):
    hub = n // 2
    return np.array([(hub, v) if rng.random() < 0.5 else (v, hub) for v in range(n) if v != hub])


def path_up(rng, n):
    return np.array([(v, v + 1) for v in range(n - 1)])


def path_down(rng, n):
    return np.array([(v + 1, v) for v in reversed(range(n - 1))])


def path_shuffled(rng, n):
    order = rng.permutation(n)
    return rng.permutation(np.stack([order[:-1], order[1:]], axis=1))


def giant(rng, n):
    return rng.integers(0, n, (4 * n, 2))


def tiny(rng, n):
    pairs = rng.permutation(n)[: n - n % 2].reshape(-1, 2)
    return np.concatenate([pairs, pairs[:, ::-1]])


SHAPES = [star, path_up, path_down, path_shuffled, giant, tiny]


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_edge_components_same_bytes_on_any_thread_count(shape, dtype):
    rng = np.random.default_rng(7)
    n = 3000
    edges = shape(rng, n).astype(dtype)
    expected = reference_roots(edges, n).tobytes()
    for _ in range(3):
        for n_jobs in (1, 2, 3, 8):
            assert kernels.edge_components(edges, n, n_jobs=n_jobs).tobytes() == expected


def forest_of(edges):
    """contract_edges by the reference: (node, root) for every non-root node."""
    ids, compact = np.unique(edges, return_inverse=True)
    roots = reference_roots(compact.reshape(-1, 2), len(ids))
    keep = roots != np.arange(len(ids))
    return np.stack([ids[keep], ids[roots[keep]]], axis=1).astype(np.int64)


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("ids", ["dense", "spread"])
def test_contract_edges_same_bytes_on_any_thread_count(shape, ids):
    rng = np.random.default_rng(11)
    n = 3000
    edges = shape(rng, n)
    if ids == "spread":
        # An increasing map keeps each component's smallest id smallest.
        edges = np.sort(rng.choice(2**63 - 1, n, replace=False))[edges]
    expected = forest_of(edges).tobytes()
    for _ in range(3):
        for n_jobs in (1, 2, 3, 8):
            assert kernels.contract_edges(edges, n_jobs=n_jobs).tobytes() == expected


@pytest.mark.usefixtures("parallel_paths")
def test_an_id_out_of_range_is_the_first_in_array_order_on_any_thread_count():
    edges = np.zeros((400, 2), np.int64)
    edges[123, 1] = 10**6
    edges[300, 0] = -5
    for n_jobs in (1, 2, 3, 8):
        with pytest.raises(ValueError, match="1000000"):
            kernels.edge_components(edges, 10, n_jobs=n_jobs)


def csr_of(edges, n):
    """The rows of `edges` as CSR arrays, each edge stored once, in its row."""
    order = np.lexsort((edges[:, 1], edges[:, 0]))
    indptr = np.searchsorted(edges[order, 0], np.arange(n + 1)).astype(edges.dtype)
    return indptr, edges[order, 1].copy()


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_csr_weak_components_same_bytes_on_any_thread_count(shape, dtype):
    rng = np.random.default_rng(13)
    n = 3000
    edges = shape(rng, n).astype(dtype)
    indptr, indices = csr_of(edges, n)
    # Components numbered by their smallest node.
    expected = np.unique(reference_roots(edges, n), return_inverse=True)[1]
    expected = expected.astype(np.int32).tobytes()
    for _ in range(3):
        for n_jobs in (1, 2, 3, 8):
            component_of, _ = kernels.csr_weak_components(indptr, indices, n_jobs=n_jobs)
            assert component_of.tobytes() == expected


@pytest.mark.usefixtures("parallel_paths")
def test_csr_weak_components_names_the_first_bad_entry_on_any_thread_count():
    indptr, indices = csr_of(np.array([(v, (v + 1) % 400) for v in range(400)]), 400)
    indices[123] = 10**6
    indices[300] = -5
    for n_jobs in (1, 2, 3, 8):
        with pytest.raises(ValueError, match="node index 1000000 at position 123"):
            kernels.csr_weak_components(indptr, indices, n_jobs=n_jobs)


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
def test_permuted_rows_same_bytes_on_any_thread_count(shape):
    rng = np.random.default_rng(17)
    n = 3000
    indptr, indices = csr_of(shape(rng, n), n)
    weights = rng.random(indices.size).astype(np.float32)
    visit = rng.permutation(n)
    expected = [a.tobytes() for a in kernels.permuted_rows(indptr, indices, weights, visit)]
    for n_jobs in (2, 3, 8):
        got = kernels.permuted_rows(indptr, indices, weights, visit, n_jobs=n_jobs)
        assert [a.tobytes() for a in got] == expected


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
def test_symmetric_rows_same_bytes_on_any_thread_count(shape):
    rng = np.random.default_rng(19)
    n = 3000
    # A neighbour table of two columns per node, -1 padding some rows.
    ids = np.full((n, 2), -1, dtype=np.int32)
    edges = shape(rng, n)
    ids[edges[:n, 0], 0] = edges[:n, 1]
    ids[rng.integers(0, n, n // 2), 1] = rng.integers(0, n, n // 2)
    dist = rng.integers(0, 4, ids.shape).astype(np.float32)
    expected = [a.tobytes() for a in kernels.symmetric_rows(ids, dist)]
    for n_jobs in (2, 3, 8):
        got = kernels.symmetric_rows(ids, dist, n_jobs=n_jobs)
        assert [a.tobytes() for a in got] == expected


@pytest.mark.usefixtures("parallel_paths")
@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
def test_nearest_first_same_bytes_on_any_thread_count(shape):
    rng = np.random.default_rng(23)
    n = 3000
    indptr, indices = csr_of(shape(rng, n), n)
    # Lengths on a coarse grid: ties and zero-length edges.
    lengths = rng.integers(0, 4, indices.size).astype(np.float64)
    sources = rng.choice(n, 30, replace=False)
    # At the usual sizes a graph this small takes the heap search: the
    # reference for the bucket search on any thread count, one included.
    sizes = kernels._set_thresholds(edges_per_thread=1 << 16)
    try:
        expected = [a.tobytes() for a in kernels.nearest_first(indptr, indices, lengths, sources)]
    finally:
        kernels._set_thresholds(*sizes)
    for n_jobs in (1, 2, 3, 8):
        got = kernels.nearest_first(indptr, indices, lengths, sources, n_jobs=n_jobs)
        assert [a.tobytes() for a in got] == expected


@pytest.mark.parametrize("kwargs, error, words", [
    ({"edges_per_thread": 0}, ValueError, ["edges_per_thread", "0"]),
    ({"nodes_per_thread": -1}, ValueError, ["nodes_per_thread", "-1"]),
    ({"edges_between_checks": 1.0}, TypeError, ["edges_between_checks", "float"]),
])
def test_set_thresholds_refuses_bad_sizes(kwargs, error, words):
    before = kernels._set_thresholds()
    with pytest.raises(error) as info:
        kernels._set_thresholds(**kwargs)
    assert all(word in str(info.value) for word in words)
    assert kernels._set_thresholds() == before

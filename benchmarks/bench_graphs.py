"""Graph kernels of korlith._kernels against the least native code and SciPy.

Everything in one run, side by side, each time the best of a few takes:

- limit:   a minimal single-thread union-find in C (path halving, link to the
           smaller root, then one pass that points every node at its root),
           compiled by this script with ``cc -O2`` and called through ctypes
           on the int64 edge array.  No code that gives the same answer can
           do much less work;
- SciPy:   ``connected_components`` on the prebuilt symmetric CSR, and
           building that CSR from the edges;
- kernels: ``edge_components`` with 1, 2, 4 and 8 threads on the edges, and
           ``csr_components`` (with the component_of and has_label arrays)
           on the same CSR;
- propagation: ``csr_propagate`` against ``weighted_label_propagation``
           over GraphWrapper rows, labels checked identical.

Two graphs: random edges (2·10⁷ among 10⁷ nodes by default) and the
symmetric 10-NN graph of 10⁶ points in 16-D blobs, built with scikit-learn
(timed apart).  The peak column is the resident memory a run adds on top of
what the process held before it (Linux's peak counter, reset per run).

    python benchmarks/bench_graphs.py                                  # full size
    python benchmarks/bench_graphs.py --edges 2000000 --nodes 1000000 --points 100000
"""

import argparse
import ctypes
import os
import subprocess
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

from korlith import _kernels  # noqa: E402
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (  # noqa: E402
    weighted_label_propagation,
)
from korlith.graphs import GraphWrapper  # noqa: E402

LIMIT_SOURCE = r"""
#include <stdint.h>
static int64_t find(int64_t *p, int64_t x) {
    while (p[x] != x) {
        p[x] = p[p[x]];
        x = p[x];
    }
    return x;
}
void components(const int64_t *edges, int64_t m, int64_t *p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) p[i] = i;
    for (int64_t e = 0; e < m; ++e) {
        int64_t a = find(p, edges[2 * e]), b = find(p, edges[2 * e + 1]);
        if (a < b) p[b] = a;
        else if (b < a) p[a] = b;
    }
    for (int64_t i = 0; i < n; ++i) p[i] = p[p[i]];
}
"""


def build_limit(directory):
    source = os.path.join(directory, "limit.c")
    library = os.path.join(directory, "limit.so")
    with open(source, "w") as f:
        f.write(LIMIT_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    lib = ctypes.CDLL(library)
    lib.components.restype = None
    lib.components.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64]

    def limit(edges, n):
        parent = np.empty(n, np.int64)
        lib.components(edges.ctypes.data, len(edges), parent.ctypes.data, n)
        return parent

    return limit


# ------------------------------------------------------------- measuring


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


_libc = ctypes.CDLL(None)


def measure(run, repeats):
    """Best seconds of `repeats` takes, the peak MiB added, and the last result."""
    best, peak, result = float("inf"), 0.0, None
    for _ in range(repeats):
        result = None
        # Freed memory the allocator kept would hide what the next take needs.
        _libc.malloc_trim(0)
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        before = _rss_kib("VmRSS")
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        peak = max(peak, (_rss_kib("VmHWM") - before) / 1024)
    return best, peak, result


def table(title, rows, reference):
    print(f"\n### {title}\n")
    print("| run | seconds | × " + reference + " | peak MiB |")
    print("|---|---:|---:|---:|")
    base = dict((name, t) for name, t, _ in rows)[reference]
    for name, seconds, peak in rows:
        print(f"| {name} | {seconds:.3f} | {seconds / base:.2f} | {peak:.0f} |")


# ------------------------------------------------------------- components


def symmetric_csr(edges, n):
    u, v = edges[:, 0], edges[:, 1]
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    m = sp.csr_array((np.ones(len(rows), np.int8), (rows, cols)), shape=(n, n))
    m.sort_indices()
    return m


def components_table(title, edges, n, limit, repeats, labelled):
    rows = []
    t, peak, expected = measure(lambda: limit(edges, n), repeats)
    rows.append(("C union-find, 1 thread (limit)", t, peak))
    t, peak, csr = measure(lambda: symmetric_csr(edges, n), 1)
    rows.append(("SciPy: building the CSR from the edges", t, peak))
    t, peak, (count, scipy_labels) = measure(
        lambda: connected_components(csr, directed=False), repeats)
    rows.append(("SciPy connected_components on the CSR", t, peak))
    for jobs in (1, 2, 4, 8):
        t, peak, got = measure(lambda: _kernels.edge_components(edges, n, n_jobs=jobs), repeats)
        assert got.tobytes() == expected.tobytes(), f"edge_components n_jobs={jobs} differs"
        rows.append((f"edge_components, {jobs} thread{'s' * (jobs > 1)}", t, peak))
    indptr, indices = csr.indptr, csr.indices
    t, peak, found = measure(lambda: _kernels.csr_components(indptr, indices, labelled), repeats)
    component_of = found[0]
    assert len(found[2]) - 1 == count
    # The same partition as SciPy's: each component's smallest node agrees.
    assert np.array_equal(np.minimum.reduceat(found[1], found[2][:-1])[component_of], expected)
    rows.append(("csr_components (component_of, order, has_label)", t, peak))
    table(title, rows, "C union-find, 1 thread (limit)")
    ratios = {name: seconds for name, seconds, _ in rows}
    return ratios, csr


# ------------------------------------------------------------ propagation


def propagation_table(title, csr, weights, labels, repeats):
    indptr, indices = csr.indptr, csr.indices
    connections = GraphWrapper(indptr, indices.astype(np.int64))
    weight_rows = GraphWrapper(indptr, weights)
    rows = []

    def callback():
        out = labels.copy()
        weighted_label_propagation(connections, weight_rows, out)
        return out

    def kernel():
        out = labels.copy()
        sweeps, _converged = _kernels.csr_propagate(indptr, indices, weights, out)
        return out, sweeps

    t, peak, theirs = measure(callback, 1)
    rows.append(("weighted_label_propagation, GraphWrapper rows", t, peak))
    t, peak, (ours, sweeps) = measure(kernel, repeats)
    assert ours.tobytes() == theirs.tobytes(), "csr_propagate labels differ"
    rows.append((f"csr_propagate ({sweeps} sweeps, labels identical)", t, peak))
    table(title, rows, "weighted_label_propagation, GraphWrapper rows")


# ------------------------------------------------------------------ main


def knn_edges(points_count, seed):
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    points, _ = make_blobs(n_samples=points_count, n_features=16, centers=max(2, points_count // 5000),
                           cluster_std=1.0, center_box=(-40.0, 40.0), random_state=seed)
    points = points.astype(np.float32)
    start = time.perf_counter()
    nn = NearestNeighbors(n_neighbors=11, n_jobs=8).fit(points)
    distance, neighbour = nn.kneighbors(points)
    seconds = time.perf_counter() - start
    # The first neighbour is the point itself.
    edges = np.column_stack([np.repeat(np.arange(points_count), 10), neighbour[:, 1:].ravel()])
    return np.ascontiguousarray(edges, np.int64), distance[:, 1:].ravel(), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--nodes", type=int, default=10_000_000)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    with tempfile.TemporaryDirectory() as directory:
        limit = build_limit(directory)

        edges = rng.integers(0, args.nodes, size=(args.edges, 2), dtype=np.int64)
        labelled = rng.random(args.nodes) < 0.01
        print(f"random graph: {args.edges:,} edges among {args.nodes:,} nodes")
        components_table(f"Components of {args.edges:,} random edges, {args.nodes:,} nodes",
                         edges, args.nodes, limit, args.repeats, labelled)
        del edges

        edges, distance, seconds = knn_edges(args.points, args.seed)
        print(f"\n{args.points:,}-point 10-NN graph (16-D blobs) built by scikit-learn "
              f"in {seconds:.1f} s")
        labelled = rng.random(args.points) < 0.01
        _, csr = components_table(f"Components of the {args.points:,}-point 10-NN graph",
                                  edges, args.points, limit, args.repeats, labelled)

    # Weights: the symmetric graph's distances, as float32 like the callback path reads them.
    directed = sp.csr_array((distance.astype(np.float32), (edges[:, 0], edges[:, 1])),
                            shape=(args.points, args.points))
    weights_csr = directed.maximum(directed.T).tocsr()
    weights_csr.sort_indices()
    classes = rng.integers(0, 10, args.points).astype(np.int32)
    labels = np.where(labelled, classes, -1).astype(np.int32)
    propagation_table(f"Propagation on the {args.points:,}-point 10-NN graph, 1% labelled",
                      weights_csr, weights_csr.data.astype(np.float32), labels, args.repeats)


if __name__ == "__main__":
    main()

"""Graph kernels of korlith._kernels beside plain loops and SciPy.

Everything in one run, side by side, each row the best of a few takes,
taken in turns (benchmarks/_timing.py):

- baselines: plain single-thread loops in C, compiled by this script with
           ``cc -O2`` and called through ctypes: a union-find over the
           int64 edge array (path halving, link to the smaller root, then
           one pass that points every node at its root), and a
           breadth-first search over the CSR that gives csr_components'
           numbering.  The kernels are measured against these; where a
           kernel beats its baseline the baseline is not a limit;
- anchors: SciPy's ``connected_components`` on the prebuilt symmetric CSR
           (what a user would call), and SciPy building that CSR from the
           edges (one take: its result is the CSR the other rows read);
- kernels: ``edge_components`` with 1, 2, 4 and 8 threads on the edges, and
           ``csr_components`` (with the component_of and has_label arrays)
           on the same CSR;
- propagation: ``csr_propagate`` beside the callback path,
           ``weighted_label_propagation`` over GraphWrapper rows, labels
           checked identical.

Two graphs: random edges (2·10⁷ among 10⁷ nodes by default) and the
symmetric 10-NN graph of 10⁶ points in 16-D blobs, built with scikit-learn
(timed apart).  The peak column is the resident memory a run adds on top of
what the process held before it (Linux's peak counter, reset per run), from
an untimed take of its own.

    python benchmarks/bench_graphs.py                                  # full size
    python benchmarks/bench_graphs.py --edges 2000000 --nodes 1000000 --points 100000
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

from korlith import _kernels  # noqa: E402
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (  # noqa: E402
    weighted_label_propagation,
)
from korlith.graphs import GraphWrapper  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved, timed  # noqa: E402

BASELINE_SOURCE = r"""
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int64_t find(int64_t *p, int64_t x) {
    while (p[x] != x) {
        p[x] = p[p[x]];
        x = p[x];
    }
    return x;
}

/* Union-find with path halving, linking to the smaller root, then one pass
   that points every node at its root: the smallest node of its component. */
void components(const int64_t *edges, int64_t m, int64_t *p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) p[i] = i;
    for (int64_t e = 0; e < m; ++e) {
        int64_t a = find(p, edges[2 * e]), b = find(p, edges[2 * e + 1]);
        if (a < b) p[b] = a;
        else if (b < a) p[a] = b;
    }
    for (int64_t i = 0; i < n; ++i) p[i] = p[p[i]];
}

/* Breadth-first search over a CSR graph from each unvisited node in index
   order: component numbers, the nodes in visiting order (which doubles as
   the queue), where each component starts, and whether it holds a
   labelled node. Returns the number of components. */
int64_t bfs(const int64_t *indptr, const int32_t *indices, int64_t n, const uint8_t *labelled,
            int32_t *component_of, int64_t *order, int64_t *starts, uint8_t *has_label) {
    int64_t count = 0, tail = 0;
    for (int64_t i = 0; i < n; ++i) component_of[i] = -1;
    for (int64_t s = 0; s < n; ++s) {
        if (component_of[s] >= 0) continue;
        int64_t head = tail;
        uint8_t any = 0;
        starts[count] = tail;
        component_of[s] = (int32_t)count;
        order[tail++] = s;
        while (head < tail) {
            int64_t v = order[head++];
            any |= labelled[v];
            for (int64_t j = indptr[v]; j < indptr[v + 1]; ++j) {
                int64_t w = indices[j];
                if (component_of[w] < 0) {
                    component_of[w] = (int32_t)count;
                    order[tail++] = w;
                }
            }
        }
        has_label[count++] = any;
    }
    starts[count] = tail;
    return count;
}

static int compare_int32(const void *a, const void *b) {
    int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    return (x > y) - (x < y);
}

/* Counts and row-order column sums per label (-1, noise, left out): the
   distinct labels sorted, then a binary search per row. Returns the
   number of labels; keys, counts and sums have room for n of them. */
int64_t label_sums(const double *points, const int32_t *labels, int64_t n, int64_t d,
                   int32_t *keys, int64_t *counts, double *sums) {
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i)
        if (labels[i] != -1) keys[k++] = labels[i];
    qsort(keys, (size_t)k, sizeof *keys, compare_int32);
    int64_t distinct = 0;
    for (int64_t i = 0; i < k; ++i)
        if (distinct == 0 || keys[i] != keys[distinct - 1]) keys[distinct++] = keys[i];
    memset(counts, 0, (size_t)distinct * sizeof *counts);
    memset(sums, 0, (size_t)(distinct * d) * sizeof *sums);
    for (int64_t i = 0; i < n; ++i) {
        if (labels[i] == -1) continue;
        int64_t lo = 0, hi = distinct - 1;
        while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (keys[mid] < labels[i]) lo = mid + 1;
            else hi = mid;
        }
        counts[lo] += 1;
        for (int64_t j = 0; j < d; ++j) sums[lo * d + j] += points[i * d + j];
    }
    return distinct;
}
"""


class Baselines:
    """The plain C loops above, compiled with ``cc -O2`` into `directory`
    and called through ctypes, each with the result type of the kernel it
    stands beside."""

    def __init__(self, directory):
        source = os.path.join(directory, "baselines.c")
        library = os.path.join(directory, "baselines.so")
        with open(source, "w") as f:
            f.write(BASELINE_SOURCE)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
        self._lib = lib = ctypes.CDLL(library)
        pointer, int64 = ctypes.c_void_p, ctypes.c_int64
        lib.components.restype = None
        lib.components.argtypes = [pointer, int64, pointer, int64]
        lib.bfs.restype = int64
        lib.bfs.argtypes = [pointer, pointer, int64, pointer, pointer, pointer, pointer, pointer]
        lib.label_sums.restype = int64
        lib.label_sums.argtypes = [pointer, pointer, int64, int64, pointer, pointer, pointer]

    def union_find(self, edges, n):
        """Each node's smallest node of its component, from an (m, 2) int64 array."""
        edges = np.ascontiguousarray(edges, np.int64)
        parent = np.empty(n, np.int64)
        self._lib.components(edges.ctypes.data, len(edges), parent.ctypes.data, n)
        return parent

    def bfs(self, indptr, indices, labelled):
        """csr_components' (component_of, order, starts, has_label)."""
        n = len(indptr) - 1
        indptr = np.ascontiguousarray(indptr, np.int64)
        indices = np.ascontiguousarray(indices, np.int32)
        labelled = np.ascontiguousarray(labelled, np.uint8)
        component_of = np.empty(n, np.int32)
        order = np.empty(n, np.int64)
        starts = np.empty(n + 1, np.int64)
        has_label = np.empty(n, np.uint8)
        count = self._lib.bfs(indptr.ctypes.data, indices.ctypes.data, n, labelled.ctypes.data,
                              component_of.ctypes.data, order.ctypes.data, starts.ctypes.data,
                              has_label.ctypes.data)
        return component_of, order, starts[:count + 1], has_label[:count].astype(bool)

    def contract(self, edges, *, numbered):
        """contract_edges' forest: (node, smallest node of its component) for
        every node on an edge that is not that smallest node, by node.  With
        `numbered` the ids are first numbered by NumPy's sort (for ids
        spread over a wide range); without, the union-find runs over every
        id up to the largest, and a mask keeps those on an edge."""
        if numbered:
            ids, dense = np.unique(edges, return_inverse=True)
            root = self.union_find(dense.reshape(edges.shape), len(ids))
            keep = root != np.arange(len(ids))
            return np.column_stack([ids[keep], ids[root[keep]]])
        n = int(edges.max()) + 1
        root = self.union_find(edges, n)
        touched = np.zeros(n, bool)
        touched[edges.ravel()] = True
        keep = touched & (root != np.arange(n))
        nodes = np.flatnonzero(keep)
        return np.column_stack([nodes, root[keep]])

    def label_sums(self, points, labels):
        """label_sums' (labels, counts, sums), -1 left out."""
        points = np.ascontiguousarray(points, np.float64)
        labels = np.ascontiguousarray(labels, np.int32)
        n, d = points.shape
        keys = np.empty(n, np.int32)
        counts = np.empty(n, np.int64)
        sums = np.empty(n * d, np.float64)
        k = self._lib.label_sums(points.ctypes.data, labels.ctypes.data, n, d, keys.ctypes.data,
                                 counts.ctypes.data, sums.ctypes.data)
        return keys[:k].copy(), counts[:k].copy(), sums[:k * d].reshape(k, d).copy()


# ------------------------------------------------------------- measuring


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


_libc = ctypes.CDLL(None)


def peak_of(run):
    """The resident MiB that one take of `run` adds at its peak, and what it returned.

    An untimed take of its own: resetting the counters costs time that the
    timed takes should not carry."""
    # Freed memory the allocator kept would hide what the take needs.
    _libc.malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = _rss_kib("VmRSS")
    result = run()
    return (_rss_kib("VmHWM") - before) / 1024, result


def measure(runs, repeats):
    """{name: (best seconds, peak MiB, result)} of `runs`, timed side by side."""
    peaks = {name: peak_of(run) for name, run in runs.items()}
    seconds = best_of_interleaved(repeats, runs)
    return {name: (seconds[name], *peaks[name]) for name in runs}


def table(title, rows, reference):
    print(f"\n### {title}\n")
    print(f"| run | seconds | × {reference.split(':')[0]} | peak MiB |")
    print("|---|---:|---:|---:|")
    base = {name: t for name, t, _ in rows}[reference]
    for name, seconds, peak in rows:
        print(f"| {name} | {seconds:.3f} | {seconds / base:.2f} | {peak:.0f} |")


# ------------------------------------------------------------- components

UNION_FIND = "baseline: C union-find, 1 thread"
BFS = "baseline: C breadth-first search on the CSR"
SCIPY = "anchor: SciPy connected_components on the CSR"


def symmetric_csr(edges, n):
    u, v = edges[:, 0], edges[:, 1]
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    m = sp.csr_array((np.ones(len(rows), np.int8), (rows, cols)), shape=(n, n))
    m.sort_indices()
    return m


def components_table(title, edges, n, baselines, repeats, labelled):
    # Building the CSR is SciPy's price for its components; it is too slow
    # to repeat, and the CSR it gives is the input of the rows after it.
    build_peak, (build, csr) = peak_of(lambda: timed(lambda: symmetric_csr(edges, n)))
    indptr, indices = csr.indptr, csr.indices
    runs = {UNION_FIND: lambda: baselines.union_find(edges, n)}
    for jobs in (1, 2, 4, 8):
        runs[f"edge_components, {jobs} thread{'s' * (jobs > 1)}"] = (
            lambda jobs=jobs: _kernels.edge_components(edges, n, n_jobs=jobs))
    runs[SCIPY] = lambda: connected_components(csr, directed=False)
    runs[BFS] = lambda: baselines.bfs(indptr, indices, labelled)
    runs["csr_components (component_of, order, has_label)"] = (
        lambda: _kernels.csr_components(indptr, indices, labelled))
    measured = measure(runs, repeats)

    expected = measured[UNION_FIND][2]
    for name, (_, _, got) in measured.items():
        if name.startswith("edge_components"):
            assert got.tobytes() == expected.tobytes(), f"{name} differs"
    count = measured[SCIPY][2][0]
    found = measured["csr_components (component_of, order, has_label)"][2]
    assert len(found[2]) - 1 == count
    # The same partition as SciPy's: each component's smallest node agrees.
    assert np.array_equal(np.minimum.reduceat(found[1], found[2][:-1])[found[0]], expected)
    plain = measured[BFS][2]
    assert np.array_equal(plain[0], found[0]) and np.array_equal(plain[3], found[3]), \
        "the breadth-first baseline numbers the components differently"

    rows = [(name, t, peak) for name, (t, peak, _) in measured.items()]
    rows.insert(1, ("anchor: SciPy building the symmetric CSR from the edges (one take)", build,
                    build_peak))
    table(title, rows, UNION_FIND)
    return csr


# ------------------------------------------------------------ propagation


def propagation_table(title, csr, weights, labels, repeats):
    indptr, indices = csr.indptr, csr.indices
    connections = GraphWrapper(indptr, indices.astype(np.int64))
    weight_rows = GraphWrapper(indptr, weights)
    callback = "baseline: weighted_label_propagation on GraphWrapper rows"

    def through_rows():
        out = labels.copy()
        weighted_label_propagation(connections, weight_rows, out)
        return out

    def kernel():
        out = labels.copy()
        sweeps, _converged = _kernels.csr_propagate(indptr, indices, weights, out)
        return out, sweeps

    measured = measure({callback: through_rows, "csr_propagate": kernel}, repeats)
    theirs = measured[callback][2]
    ours, sweeps = measured["csr_propagate"][2]
    assert ours.tobytes() == theirs.tobytes(), "csr_propagate labels differ"
    rows = [(callback, *measured[callback][:2]),
            (f"csr_propagate ({sweeps} sweeps, labels identical)", *measured["csr_propagate"][:2])]
    table(title, rows, callback)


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
        baselines = Baselines(directory)

        edges = rng.integers(0, args.nodes, size=(args.edges, 2), dtype=np.int64)
        labelled = rng.random(args.nodes) < 0.01
        print(f"random graph: {args.edges:,} edges among {args.nodes:,} nodes")
        components_table(f"Components of {args.edges:,} random edges, {args.nodes:,} nodes",
                         edges, args.nodes, baselines, args.repeats, labelled)
        del edges

        edges, distance, seconds = knn_edges(args.points, args.seed)
        print(f"\n{args.points:,}-point 10-NN graph (16-D blobs) built by scikit-learn "
              f"in {seconds:.1f} s")
        labelled = rng.random(args.points) < 0.01
        csr = components_table(f"Components of the {args.points:,}-point 10-NN graph",
                               edges, args.points, baselines, args.repeats, labelled)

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

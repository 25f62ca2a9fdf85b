"""korlith.api on the array kernels, against SciPy and against the callback path.

Two comparisons, each timed side by side in one run (best of --repeats, the
runs taking turns so that a slow spell of a shared machine hits all alike):

1. Components of sparse graphs, each stored entry linking its two nodes
   either way: the directed k-nearest-neighbour graph that
   sklearn.neighbors.kneighbors_graph gives (default 10^6 points, 10
   neighbours), the same graph made symmetric, and random edges (default
   2*10^7 among 10^7 nodes) stored one way and both ways.
   - anchor:   scipy.sparse.csgraph.connected_components(csr,
               connection="weak"), the call that gives this split on any
               input; on symmetric input also with directed=False, the call
               a user makes on an undirected graph;
   - baseline: a plain Python union-find over the CSR arrays, one find per
               stored entry (timed once, on the kNN graphs only: it takes
               seconds);
   - korlith:  korlith.connected_components(csr) up to its component_of and
               has_label arrays (members, made on first read, are not read).
   The partitions must be identical.  Target: korlith / anchor <= 0.5.
2. Propagation on a k-nearest-neighbour graph (default 2*10^5 points, 10
   neighbours, 1 % labelled), float32 distances:
   - kernel:   korlith.propagate_labels on korlith's own GraphWrapper pair,
               which takes the array kernel;
   - callback: the same rows through a GraphWrapper subclass, which
               weighted_label_propagation asks row by row;
   - sparse:   the same graph as a float32 CSR matrix (the kernel again, after
               the canonical-form and weight checks).
   The labels must be identical.  Target: callback / kernel >= 20.

    python benchmarks/bench_api.py                          # full size
    python benchmarks/bench_api.py --nodes 1000000 --edges 2000000 --points 50000 \
        --component-points 200000
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from scipy.sparse import csr_array
from scipy.sparse.csgraph import connected_components as scipy_components
from sklearn.datasets import make_blobs
from sklearn.neighbors import kneighbors_graph

import korlith
from korlith.graphs import GraphWrapper, knn_graph

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of, best_of_interleaved  # noqa: E402

COMPONENTS_TARGET = 0.5  # korlith / scipy
PROPAGATION_TARGET = 20.0  # callback / kernel


class Rows(GraphWrapper):
    """Changes nothing but its type: korlith.api then asks it row by row."""


def random_csr(nodes, edges, seed, both_ways=True):
    rng = np.random.default_rng(seed)
    ends = rng.integers(0, nodes, size=(edges, 2), dtype=np.int64)
    if both_ways:
        rows = np.concatenate([ends[:, 0], ends[:, 1]])
        cols = np.concatenate([ends[:, 1], ends[:, 0]])
    else:
        rows, cols = ends[:, 0].copy(), ends[:, 1].copy()
    del ends
    order = np.lexsort((cols, rows))
    rows, cols = rows[order], cols[order]
    del order
    indptr = np.zeros(nodes + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=nodes), out=indptr[1:])
    del rows
    graph = csr_array((np.ones(cols.size, np.int8), cols.astype(np.int32), indptr),
                      shape=(nodes, nodes))
    graph.sum_duplicates()
    return graph


def union_find(indptr, indices):
    """The baseline: component numbers by a plain loop over the entries."""
    indptr, indices = indptr.tolist(), indices.tolist()
    n = len(indptr) - 1
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for i in range(n):
        for j in range(indptr[i], indptr[i + 1]):
            a, b = find(i), find(indices[j])
            if a < b:
                parent[b] = a
            elif b < a:
                parent[a] = b
    number = [0] * n
    count = 0
    for i in range(n):
        root = find(i)
        if root == i:
            number[i] = count
            count += 1
        else:
            number[i] = number[root]
    return number


def knn_problem(points, k, labelled, seed):
    x, _ = make_blobs(n_samples=points, n_features=3, centers=max(2, points // 5000),
                      cluster_std=1.0, center_box=(-100.0, 100.0), random_state=seed)
    connections, weights = knn_graph(x, k)
    rng = np.random.default_rng(seed)
    labels = np.where(rng.random(points) < labelled, rng.integers(0, 4, points), -1)
    return connections, weights, labels.astype(np.int32)


def components(name, graph, labelled, repeats, symmetric, baseline):
    n = graph.shape[0]
    found = korlith.connected_components(graph, labelled)
    count, theirs = scipy_components(graph, connection="weak")
    # Both number components by their lowest node.
    if not np.array_equal(found.component_of, theirs):
        raise SystemExit(f"{name}: korlith and SciPy split the graph differently")

    def ours():
        got = korlith.connected_components(graph, labelled)
        got.component_of, got.has_label  # noqa: B018

    runs = {"anchor": lambda: scipy_components(graph, connection="weak")}
    if symmetric:
        runs["anchor (directed=False)"] = lambda: scipy_components(graph, directed=False)
    runs["korlith"] = ours
    times = best_of_interleaved(repeats, runs)
    if baseline:
        if union_find(graph.indptr, graph.indices) != theirs.tolist():
            raise SystemExit(f"{name}: the baseline splits the graph differently")
        times["baseline"] = best_of(1, lambda: union_find(graph.indptr, graph.indices))
    print(f"\ncomponents of {name}: n={n} stored entries={graph.nnz} components={count}")
    for run, seconds in times.items():
        print(f"  {run:<24}{seconds:9.3f} s")
    ratio = times["korlith"] / times["anchor"]
    verdict = "meets" if ratio <= COMPONENTS_TARGET else "misses"
    print(f"  korlith / anchor          {ratio:6.3f}  "
          f"({verdict} the target of <= {COMPONENTS_TARGET})")
    if symmetric:
        print(f"  korlith / anchor (directed=False) "
              f"{times['korlith'] / times['anchor (directed=False)']:6.3f}")
    if baseline:
        print(f"  korlith / baseline        {times['korlith'] / times['baseline']:8.5f}")


def propagation(connections, weights, labels, repeats):
    subclass = (Rows(connections.indptr, connections.data), Rows(weights.indptr, weights.data))
    n = len(connections)
    matrix = csr_array((weights.data, connections.data, connections.indptr), shape=(n, n))
    kernel, sweeps = korlith.propagate_labels(connections, labels, weights, return_n_iter=True)
    callback, seen = korlith.propagate_labels(*subclass[:1], labels, subclass[1],
                                              return_n_iter=True)
    sparse = korlith.propagate_labels(matrix, labels)
    if not (np.array_equal(kernel, callback) and np.array_equal(kernel, sparse)):
        raise SystemExit("propagation: the kernel and the callback path disagree")
    times = best_of_interleaved(repeats, {
        "kernel": lambda: korlith.propagate_labels(connections, labels, weights),
        "callback": lambda: korlith.propagate_labels(subclass[0], labels, subclass[1]),
        "sparse": lambda: korlith.propagate_labels(matrix, labels),
    })
    print(f"\npropagation: n={n} edges={connections.data.size} "
          f"labelled={int((labels != -1).sum())} sweeps={sweeps} (callback path saw {seen}); "
          f"labels identical")
    for run, seconds in times.items():
        print(f"  {run:<12}{seconds:9.3f} s")
    ratio = times["callback"] / times["kernel"]
    verdict = "meets" if ratio >= PROPAGATION_TARGET else "misses"
    print(f"  callback / kernel    {ratio:6.1f}  ({verdict} the target of >= {PROPAGATION_TARGET:g})")
    print(f"  callback / sparse    {times['callback'] / times['sparse']:6.1f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=10_000_000)
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--component-points", type=int, default=1_000_000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--labelled", type=float, default=0.01)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    start = time.perf_counter()
    connections, weights, labels = knn_problem(args.points, args.k, args.labelled, args.seed)
    print(f"{args.points}-point {args.k}-NN graph built in {time.perf_counter() - start:.1f} s")
    propagation(connections, weights, labels, args.repeats)
    del connections, weights

    start = time.perf_counter()
    x, _ = make_blobs(n_samples=args.component_points, n_features=3,
                      centers=max(2, args.component_points // 5000), cluster_std=1.0,
                      center_box=(-100.0, 100.0), random_state=args.seed)
    directed = kneighbors_graph(x, args.k, n_jobs=-1).tocsr()
    directed.data = directed.data.astype(np.int8)
    print(f"\n{args.component_points}-point {args.k}-NN graph built in "
          f"{time.perf_counter() - start:.1f} s")
    rng = np.random.default_rng(args.seed)
    labelled = rng.choice(args.component_points, 100, replace=False)
    components(f"the directed {args.k}-NN graph", directed, labelled, args.repeats,
               symmetric=False, baseline=True)
    symmetric = directed.maximum(directed.T).tocsr()
    components(f"the symmetric {args.k}-NN graph", symmetric, labelled, args.repeats,
               symmetric=True, baseline=True)
    del directed, symmetric, x

    labelled = np.random.default_rng(args.seed).choice(args.nodes, 100, replace=False)
    for both_ways in (False, True):
        start = time.perf_counter()
        graph = random_csr(args.nodes, args.edges, args.seed, both_ways)
        print(f"\nrandom graph built in {time.perf_counter() - start:.1f} s")
        components(f"{args.edges} random edges stored {'both ways' if both_ways else 'one way'}",
                   graph, labelled, args.repeats, symmetric=both_ways, baseline=False)
        del graph
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

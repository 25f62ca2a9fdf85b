"""How fast find_connected_components is, against its floor and against SciPy.

One random, symmetrised k-nearest-neighbour graph (points in well separated
blobs, so that it has real components) behind the GraphWrapper stand-in, and
side by side, best of several runs:

- call:   find_connected_components(X, connections);
- floor:  a plain Python loop that calls connections.to_numpy(i) for every
          node and does nothing else.  The call has to make those requests
          too, so what it costs above the floor is the whole native side;
- floor in search order: the same requests in the order the call makes them
          (breadth-first, so rows are read out of memory order);
- floor from C: those requests in search order made from native code
          (map() drained by a zero-length deque), which is how the call has
          to make them: entering Python from C costs more than the inlined
          Python-to-Python call of the loops above;
- anchor (scipy): scipy.sparse.csgraph.connected_components on the same CSR
          matrix, which never goes through Python per node;
- korlith: korlith.connected_components on the same CSR matrix, the union-find
          kernel that reads each stored entry once (the graph is symmetric, so
          its split is the call's).

    python benchmarks/bench_components.py                 # n = 200,000, k = 10
    python benchmarks/bench_components.py --n 20000 --k 5
"""

import argparse
import os
import sys
import time
from collections import deque
from pathlib import Path
from types import SimpleNamespace

# Idle BLAS worker threads spin for a while after each BLAS call (building
# the graph makes some) and would compete with the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402
from sklearn.datasets import make_blobs  # noqa: E402
from sklearn.neighbors import kneighbors_graph  # noqa: E402

from korlith.algorithms.src.linkgraph.binaries.graph_components import (  # noqa: E402
    find_connected_components,
)
import korlith  # noqa: E402
from korlith.graphs import GraphWrapper  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402

TARGET = 1.15  # call / floor


def make_graph(n, k, seed):
    """A symmetric kNN adjacency matrix in CSR form and its GraphWrapper."""
    centers = max(2, n // 4000)
    points, _ = make_blobs(
        n_samples=n, n_features=3, centers=centers, cluster_std=0.5,
        center_box=(-200.0, 200.0), random_state=seed,
    )
    m = kneighbors_graph(points, k, mode="connectivity", include_self=False)
    m = m.maximum(m.T).tocsr()
    m.sort_indices()
    return m, GraphWrapper.neighbours_from_csr(m)


def floor(connections, n):
    for i in range(n):
        connections.to_numpy(i)


def replay(connections, order):
    for i in order:
        connections.to_numpy(i)


def replay_from_c(connections, order):
    deque(map(connections.to_numpy, order), maxlen=0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000, help="nodes (default 200000)")
    parser.add_argument("--k", type=int, default=10, help="neighbours per node (default 10)")
    parser.add_argument("--repeats", type=int, default=7, help="runs per figure (default 7)")
    parser.add_argument("--labelled", type=float, default=0.01,
                        help="fraction of labelled nodes (default 0.01)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    start = time.perf_counter()
    matrix, connections = make_graph(args.n, args.k, args.seed)
    rng = np.random.default_rng(args.seed)
    labelled = np.flatnonzero(rng.random(args.n) < args.labelled).astype(np.int64)
    x = SimpleNamespace(n=args.n, labeled_indices=labelled, labeled_count=len(labelled))
    print(f"graph: n={args.n} k={args.k} edges={matrix.nnz} "
          f"(built in {time.perf_counter() - start:.1f} s)")

    components, labels = find_connected_components(x, connections)
    count, theirs = connected_components(matrix, directed=False)
    if len(components) != count:
        raise SystemExit(f"component count differs: {len(components)} vs scipy {count}")
    if not np.array_equal(korlith.connected_components(matrix).component_of, theirs):
        raise SystemExit("korlith.connected_components and scipy split the graph differently")
    order = [u for nodes, _ in components for u in nodes]
    print(f"components: {count}, labelled components: {sum(f for _, f in components)}")

    figures = best_of_interleaved(args.repeats, {
        "call": lambda: find_connected_components(x, connections),
        "floor": lambda: floor(connections, args.n),
        "floor in search order": lambda: replay(connections, order),
        "floor from C": lambda: replay_from_c(connections, order),
        "anchor (scipy)": lambda: connected_components(matrix, directed=False),
        "korlith": lambda: korlith.connected_components(matrix).component_of,
    })
    width = max(map(len, figures))
    for name, seconds in figures.items():
        print(f"{name:>{width}}: {seconds * 1e3:9.2f} ms  "
              f"({seconds / args.n * 1e9:6.1f} ns/node)")
    ratio = figures["call"] / figures["floor"]
    verdict = "within" if ratio <= TARGET else "above"
    print(f"{'call/floor':>{width}}: {ratio:9.3f}  ({verdict} the target of {TARGET})")
    print(f"{'call/floor in search order':>{width}}: "
          f"{figures['call'] / figures['floor in search order']:9.3f}")
    print(f"{'call/floor from C':>{width}}: "
          f"{figures['call'] / figures['floor from C']:9.3f}")
    print(f"{'call/anchor':>{width}}: {figures['call'] / figures['anchor (scipy)']:9.3f}")
    print(f"{'korlith/anchor':>{width}}: "
          f"{figures['korlith'] / figures['anchor (scipy)']:9.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

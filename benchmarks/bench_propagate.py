"""How fast label propagation is, on the array path and on the callback path.

The array path first: ``csr_propagate`` and ``korlith.api.propagate_labels``
over it, against a plain C loop with the same rule over the same CSR arrays
(baseline), on the symmetric 10-NN graph of 10**6 points at 0.1%, 1% and 10%
labelled, with float32 weights (what the API passes on for float32 data) and
float64 weights.  The loop is written below in a few dozen lines: the same
row order, the same insertion-ordered label table (a short linear one), the
pull ``(1/w)**2`` computed only for labelled neighbours, no per-node
allocation.  It is compiled by this script with the system ``cc -O2`` and
called through ctypes.  All three runs must give identical labels.

Then the callback path: three numbers for one random k-nearest-neighbour
graph with real class structure (points from sklearn's make_classification, a few per cent of them
labelled), side by side:

- call:  weighted_label_propagation on the GraphWrapper stand-ins;
- floor: a plain Python loop that makes exactly the to_numpy requests the call
         makes, in the same order, and nothing else.  The call cannot beat
         it, since those requests are Python code it has to run; what it adds
         on top is the whole cost of the native side;
- floor from C: the same requests driven by map() over bound methods, one
         graph after the other.  Entering Python from native code costs more
         than a call between two Python functions, and the call pays that
         on every request; this line shows how much of the gap that is;
- sklearn: LabelSpreading(kernel="knn") on the same points and labels, with
         its accuracy on the unlabelled points beside ours.

The request sequence comes from one untimed run of the call over graphs that
record what is asked of them.

    python benchmarks/bench_propagate.py                 # both parts, full size
    python benchmarks/bench_propagate.py --points 100000 --n 20000  # quicker
    python benchmarks/bench_propagate.py --no-callback   # the array path only
"""

import argparse
import collections
import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# OpenBLAS's idle threads would spin beside the single-thread runs timed here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.datasets import make_classification  # noqa: E402
from sklearn.semi_supervised import LabelSpreading  # noqa: E402

from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (  # noqa: E402
    weighted_label_propagation,
)
from korlith.graphs import knn_graph  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402

TARGET = 1.15  # call / floor
ARRAY_TARGET = 1.10  # csr_propagate or propagate_labels / C loop

# WEIGHT is float or double: the script compiles the loop once for each.
LOOP_SOURCE = r"""
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

int64_t propagate(const int32_t *indptr, const int32_t *indices, const WEIGHT *weights,
                  int32_t *labels, int64_t n, int64_t max_sweeps, double tolerance) {
    int64_t widest = 0;
    for (int64_t i = 0; i < n; ++i)
        if (indptr[i + 1] - indptr[i] > widest) widest = indptr[i + 1] - indptr[i];
    double *confidence = calloc(n + 1, sizeof *confidence);
    double *sums = malloc((widest + 1) * sizeof *sums);
    int32_t *met = malloc((widest + 1) * sizeof *met);
    if (!confidence || !sums || !met) return -1;
    int64_t sweeps = 0;
    while (sweeps < max_sweeps) {
        double largest = 0.0;
        int gave = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (labels[i] != -1) continue;
            int64_t entries = 0;
            for (int64_t j = indptr[i]; j < indptr[i + 1]; ++j) {
                int32_t m = labels[indices[j]];
                if (m == -1) continue;
                double pull = 1.0 / (double)weights[j];
                pull *= pull;
                int64_t e = 0;
                while (e < entries && met[e] != m) ++e;
                if (e == entries) { met[e] = m; sums[e] = pull; ++entries; }
                else sums[e] += pull;
            }
            int32_t best = -1;
            double best_sum = -1.0;
            for (int64_t e = 0; e < entries; ++e)
                if (sums[e] > best_sum) { best = met[e]; best_sum = sums[e]; }
            double change = fabs(confidence[i] - best_sum);
            if (change > largest) largest = change;
            confidence[i] = best_sum;
            labels[i] = best;
            gave |= best != -1;
        }
        ++sweeps;
        if (tolerance > largest || !gave) break;
    }
    free(confidence); free(sums); free(met);
    return sweeps;
}
"""


def build_loops(directory):
    """The C loop for float32 and for float64 weights, keyed by dtype."""
    source = os.path.join(directory, "loop.c")
    with open(source, "w") as f:
        f.write(LOOP_SOURCE)
    loops = {}
    for dtype, ctype in ((np.float32, "float"), (np.float64, "double")):
        library = os.path.join(directory, f"loop_{ctype}.so")
        subprocess.run(["cc", "-O2", f"-DWEIGHT={ctype}", "-shared", "-fPIC", "-o", library,
                        source], check=True)
        function = ctypes.CDLL(library).propagate
        function.restype = ctypes.c_int64
        function.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int64, ctypes.c_int64,
                                                      ctypes.c_double]
        loops[np.dtype(dtype)] = function
    return loops


class Recording:
    """Passes requests on to a graph and keeps the node of each."""

    def __init__(self, graph):
        self.graph = graph
        self.nodes = []

    def to_numpy(self, i):
        self.nodes.append(i)
        return self.graph.to_numpy(i)


def make_problem(n, k, labelled, seed):
    x, y = make_classification(
        n_samples=n,
        n_features=5,
        n_informative=4,
        n_redundant=0,
        n_classes=4,
        n_clusters_per_class=1,
        class_sep=1.5,
        random_state=seed,
    )
    rng = np.random.default_rng(seed)
    known = rng.random(n) < labelled
    semi = np.where(known, y, -1).astype(np.int32)
    connections, weights = knn_graph(x, k)
    return x, y, semi, connections, weights


# ------------------------------------------------------------ the array path


def knn_csr(points_count, k, seed, jobs):
    """The symmetric k-NN graph of blobs as a float32 CSR matrix, int32 ids,
    and each point's blob as its class."""
    from scipy.sparse import csr_array
    from sklearn.datasets import make_blobs

    points, blob = make_blobs(n_samples=points_count, n_features=8, centers=20,
                              cluster_std=2.0, random_state=seed)
    connections, weights = knn_graph(points, k, n_jobs=jobs)
    graph = csr_array((weights.data, connections.data.astype(np.int32),
                       connections.indptr.astype(np.int32)), shape=(points_count, points_count))
    assert graph.indices.dtype == np.int32 and graph.data.dtype == np.float32
    return graph, blob.astype(np.int32)


def array_table(graph, classes, shares, repeats, seed, loops):
    from korlith import _kernels
    from korlith.api import propagate_labels

    rng = np.random.default_rng(seed)
    indptr, indices = graph.indptr, graph.indices
    print("\n| labelled | weights | sweeps | C loop (baseline) s | csr_propagate s | × loop "
          "| propagate_labels s | × loop |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    worst = 0.0
    for share in shares:
        labels = np.where(rng.random(classes.size) < share, classes, -1).astype(np.int32)
        for dtype in (np.float32, np.float64):
            weights = graph.data.astype(dtype)
            matrix = graph.astype(dtype)
            loop = loops[np.dtype(dtype)]

            # The loop and the kernel write in place, so each run starts by
            # putting the labels back into its own buffer (a copy of 4 MB,
            # the same for both); the API copies them itself.
            by_loop, by_kernel = labels.copy(), labels.copy()

            def run_loop(loop=loop, weights=weights, out=by_loop):
                np.copyto(out, labels)
                return loop(indptr.ctypes.data, indices.ctypes.data, weights.ctypes.data,
                            out.ctypes.data, out.size, 50000, 1e-3)

            def run_kernel(weights=weights, out=by_kernel):
                np.copyto(out, labels)
                return _kernels.csr_propagate(indptr, indices, weights, out)[0]

            def run_api(matrix=matrix):
                return propagate_labels(matrix, labels, return_n_iter=True)

            sweeps = run_loop()
            assert run_kernel() == sweeps, "csr_propagate ran other sweeps"
            by_api, api_sweeps = run_api()
            assert api_sweeps == sweeps, "propagate_labels ran other sweeps"
            assert by_kernel.tobytes() == by_loop.tobytes(), "csr_propagate labels differ"
            assert by_api.tobytes() == by_loop.tobytes(), "propagate_labels labels differ"
            times = best_of_interleaved(repeats, {"loop": run_loop, "kernel": run_kernel,
                                                  "api": run_api})
            base = times["loop"]
            ratios = times["kernel"] / base, times["api"] / base
            if dtype is np.float32:
                worst = max(worst, *ratios)
            print(f"| {share:.1%} | {np.dtype(dtype).name} | {sweeps} | {base:.4f} "
                  f"| {times['kernel']:.4f} | {ratios[0]:.2f} "
                  f"| {times['api']:.4f} | {ratios[1]:.2f} |")
    verdict = "within" if worst <= ARRAY_TARGET else "ABOVE"
    print(f"\nworst float32 ratio to the C loop = {worst:.3f}  "
          f"({verdict} the {ARRAY_TARGET:.2f}x target)")


# --------------------------------------------------------- the callback path


def replay(connections, weights, nodes):
    for i in nodes:
        connections.to_numpy(i)
        weights.to_numpy(i)


def replay_from_c(connections, weights, nodes):
    collections.deque(map(connections.to_numpy, nodes), 0)
    collections.deque(map(weights.to_numpy, nodes), 0)


def accuracy(predicted, truth, unlabelled):
    return float(np.mean(predicted[unlabelled] == truth[unlabelled]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000,
                        help="points of the array path's graph")
    parser.add_argument("--shares", type=float, nargs="+", default=[0.001, 0.01, 0.1],
                        help="labelled shares of the array path")
    parser.add_argument("--array-repeats", type=int, default=7,
                        help="timed rounds of the array path, best counts")
    parser.add_argument("--jobs", type=int, default=4, help="threads of the neighbour search")
    parser.add_argument("--no-array", action="store_true", help="skip the array path")
    parser.add_argument("--no-callback", action="store_true", help="skip the callback path")
    parser.add_argument("--n", type=int, default=200_000, help="points of the callback path")
    parser.add_argument("--k", type=int, default=10, help="neighbours per point")
    parser.add_argument("--labelled", type=float, default=0.05, help="labelled fraction")
    parser.add_argument("--repeats", type=int, default=9, help="timed rounds, best counts")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sklearn-repeats", type=int, default=2,
                        help="timed LabelSpreading fits (each takes seconds at full size)")
    parser.add_argument("--no-sklearn", action="store_true", help="skip LabelSpreading")
    args = parser.parse_args()

    if not args.no_array:
        start = time.perf_counter()
        graph, classes = knn_csr(args.points, args.k, args.seed, args.jobs)
        print(f"array path: symmetric {args.k}-NN graph of {args.points:,} points in 8-D blobs "
              f"({graph.nnz:,} entries, built in {time.perf_counter() - start:.1f} s)")
        with tempfile.TemporaryDirectory() as directory:
            loops = build_loops(directory)
            array_table(graph, classes, args.shares, args.array_repeats, args.seed, loops)
        del graph
    if args.no_callback:
        return

    print()
    x, y, semi, connections, weights = make_problem(args.n, args.k, args.labelled, args.seed)
    unlabelled = semi == -1
    print(f"n={args.n} k={args.k} labelled={int((~unlabelled).sum())} "
          f"edges={sum(connections.to_numpy(i).size for i in range(args.n))}")

    recorder = Recording(connections)
    ours = semi.copy()
    weighted_label_propagation(recorder, weights, ours)
    nodes = recorder.nodes
    print(f"rows requested: {len(nodes)} per graph "
          f"({len(nodes) / int(unlabelled.sum()):.2f} per unlabelled node)")

    labels = semi.copy()

    def call():
        np.copyto(labels, semi)
        weighted_label_propagation(connections, weights, labels)

    times = best_of_interleaved(args.repeats, {
        "call": call,
        "floor": lambda: replay(connections, weights, nodes),
        "floor_c": lambda: replay_from_c(connections, weights, nodes),
    })
    call, floor, floor_c = times["call"], times["floor"], times["floor_c"]

    print(f"{'':14}{'seconds':>10}{'per row pair':>16}{'accuracy':>10}")
    print(f"{'call':14}{call:10.4f}{call / len(nodes) * 1e9:13.0f} ns"
          f"{accuracy(ours, y, unlabelled):10.4f}")
    print(f"{'floor':14}{floor:10.4f}{floor / len(nodes) * 1e9:13.0f} ns")
    print(f"{'floor from C':14}{floor_c:10.4f}{floor_c / len(nodes) * 1e9:13.0f} ns")
    if not args.no_sklearn:
        spreading = LabelSpreading(kernel="knn", n_neighbors=args.k)
        fitted = {}

        def fit():
            fitted["labels"] = spreading.fit(x, semi).transduction_

        sk = best_of_interleaved(max(1, args.sklearn_repeats), {"sklearn": fit})["sklearn"]
        print(f"{'sklearn':14}{sk:10.4f}{'':16}{accuracy(fitted['labels'], y, unlabelled):10.4f}")
    ratio = call / floor
    verdict = "within" if ratio <= TARGET else "ABOVE"
    print(f"call / floor = {ratio:.3f}  ({verdict} the {TARGET:.2f}x target)")
    print(f"call / floor from C = {call / floor_c:.3f}   floor from C / floor = {floor_c / floor:.3f}")
    if not args.no_sklearn:
        print(f"sklearn / call = {sk / call:.2f}")


if __name__ == "__main__":
    main()

"""ClusterRefiner.predict beside NearestCentroid.predict: time and peak memory.

    python benchmarks/bench_refiner_predict.py              # 1,000 centres, 16 dims
    python benchmarks/bench_refiner_predict.py --centres 200 --dims 4
    OMP_NUM_THREADS=1 python benchmarks/bench_refiner_predict.py

Both estimators get the same 1,000 clusters (the blobs' own labels, so the
centroids agree) and label the same queries; the times are the best of
interleaved runs (benchmarks/_timing.py), taken side by side in this one
run, and their ratio is printed.  NearestCentroid is the anchor: the tool a
user would pick for the nearest-centroid rule.  A second table times one
query row at a time, where the fixed cost of a call shows (input checks,
the thread-pool setting, the chunk loop); it is aimed at 2x the anchor at
most.  scikit-learn's argmin behind NearestCentroid starts OpenMP threads
on every call, which on a busy machine can cost it far more than the work;
OMP_NUM_THREADS=1 shows the fixed costs alone.  Peak
memory is taken with tracemalloc around one predict, at 10^5 and at 4 x 10^5
queries: it counts what NumPy allocates (distance blocks, labels), so a
chunked predict shows the same peak, less the output labels, at both sizes.
The share of queries on which the two agree is shown as well.
"""

from __future__ import annotations

import argparse
import sys
import tracemalloc
from pathlib import Path

import numpy as np
from sklearn.datasets import make_blobs
from sklearn.neighbors import NearestCentroid

from korlith import ClusterRefiner

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _given_labels import GivenLabels  # noqa: E402
from _timing import best_of_interleaved  # noqa: E402




def peak_mib(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1] / 2**20
    finally:
        tracemalloc.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--centres", type=int, default=1000)
    parser.add_argument("--dims", type=int, default=16)
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--row-repeats", type=int, default=200,
                        help="calls of the one-row predict, best counts")
    args = parser.parse_args()

    X, y = make_blobs(n_samples=20 * args.centres, n_features=args.dims,
                      centers=args.centres, random_state=0)
    refiner = ClusterRefiner(GivenLabels(y)).fit(X)
    centroid = NearestCentroid().fit(X, y)
    rng = np.random.default_rng(1)
    low, high = X.min(axis=0), X.max(axis=0)
    queries = rng.uniform(low, high, size=(args.queries, args.dims))

    labels, expected = refiner.predict(queries), centroid.predict(queries)
    times = best_of_interleaved(3, {
        "korlith": lambda: refiner.predict(queries),
        "anchor": lambda: centroid.predict(queries),
    })
    ours, theirs = times["korlith"], times["anchor"]
    print(f"{args.centres} centres x {args.queries} queries, {args.dims} dims")
    print(f"  ClusterRefiner.predict            {ours:8.3f} s")
    print(f"  anchor: NearestCentroid.predict   {theirs:8.3f} s")
    print(f"  ratio                             {ours / theirs:8.2f}")
    print(f"  same label                        {np.mean(labels == expected):8.2%}")

    row = queries[:1]
    assert refiner.predict(row)[0] == labels[0]
    times = best_of_interleaved(args.row_repeats, {
        "korlith": lambda: refiner.predict(row),
        "anchor": lambda: centroid.predict(row),
    })
    ours, theirs = times["korlith"], times["anchor"]
    print(f"one query row, best of {args.row_repeats} interleaved calls")
    print(f"  ClusterRefiner.predict            {ours * 1e3:8.3f} ms")
    print(f"  anchor: NearestCentroid.predict   {theirs * 1e3:8.3f} ms")
    print(f"  ratio                             {ours / theirs:8.2f}")
    print("peak memory of one predict (tracemalloc)")
    for n in (args.queries, 4 * args.queries):
        batch = rng.uniform(low, high, size=(n, args.dims))
        print(f"  {n:>8} queries: ClusterRefiner {peak_mib(lambda b=batch: refiner.predict(b)):7.1f} MiB"
              f"  NearestCentroid {peak_mib(lambda b=batch: centroid.predict(b)):7.1f} MiB"
              f"  (output labels {n * 4 / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()

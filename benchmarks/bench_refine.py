"""cluster_refine: block distances against one pairwise call per pair, and
against scikit-learn's NearestCentroid; and how the cost scales with points
and clusters.

    python benchmarks/bench_refine.py                     # 100,000 x 16, 50 clusters
    python benchmarks/bench_refine.py --points 20000 --dims 8 --clusters 20
    python benchmarks/bench_refine.py --scaling           # the scaling table only
    python benchmarks/bench_refine.py --estimator         # ClusterRefiner.fit only

Two problems are timed: noise reassignment only (default threshold), and a
threshold that merges the clusters whose labels lie below it.

The one-call-per-pair path is forced by handing the module a metric object
that is not scikit-learn's own.  At some hundred microseconds per call it
would take minutes on the full problem, so it runs on all cluster points
plus a subset of the noise points, twice with different subset sizes; the
difference gives the cost per noise point, from which the full time is
extrapolated (the printout says when it is).

NearestCentroid is fitted on the points that are not noise, with the labels
they have after our merge step (so its centroids are ours), and predicts the
noise points; the share of noise points on which it agrees with us is shown.
Both use Euclidean distances.

The scaling table (`--scaling`, also printed after the default problem)
runs 10^5 and 10^6 points, 2, 8 and 16 dims and 10 to 10,000 clusters with
5% noise, each without a threshold and with one that merges half the
clusters.  Its columns are the call as it is (one-pass centroid tables), the
call with every centroid made by the NumPy calls that the tables stand in
for (forced by rebinding the module's `np` to a module object that forwards
to NumPy), NearestCentroid fit + predict, and whether the first two give the
same labels.  The forced calls copy all points for every centroid; a row
where that would take longer than `--listed-budget` seconds (estimated from
one timed centroid) is marked as not run.  Peak memory of the call is taken
with tracemalloc on the 10^6-point rows; it counts what NumPy and the
interpreter allocate (working labels, centroids, distance blocks), not the
module's own small per-cluster C++ buffers.

The estimator table (`--estimator`, also printed at the end) times
ClusterRefiner.fit beside what it is built from: korlith.refine_clusters on
the same points and labels plus the wrapped clusterer's own fit (here a
clusterer that hands back given labels, so the refinement is all there is
to time), at 10^6 x 8 with 10 and 1,000 clusters and 5% noise, without a
threshold and with one that merges half the clusters.  The fit also makes
the centroids that predict measures (one more pass of the label tables).
The two give the same labels; the ratio is fit / (refine_clusters +
clusterer fit), aimed at 1.2 at most.  Both rows are timed by the shared
interleaved best-of.

To compare with NumPy's BLAS as it runs by default, unset OPENBLAS_CORETYPE
and OPENBLAS_L2_SIZE for this command; the kernel in use is printed first.
"""

from __future__ import annotations

import argparse
import sys
import tracemalloc
import types
from pathlib import Path

import numpy as np
from sklearn.metrics import DistanceMetric
from sklearn.neighbors import NearestCentroid

import korlith
from korlith.algorithms.src.densegrp.binaries import cluster_refine as mod

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _given_labels import GivenLabels  # noqa: E402
from _timing import best_of_interleaved  # noqa: E402


class Delegating:
    def __init__(self, real):
        self.real = real

    def pairwise(self, X, Y):
        return self.real.pairwise(X, Y)


class SingleCallsOnly:
    @staticmethod
    def get_metric(*args, **kwargs):
        return Delegating(DistanceMetric.get_metric(*args, **kwargs))


def problem(n, d, clusters, noise, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(clusters, d))
    which = rng.integers(0, clusters, size=n)
    points = centres[which] + rng.normal(size=(n, d))
    labels = which.astype(np.int32)
    labels[rng.random(n) < noise] = -1
    return np.ascontiguousarray(points), labels


def best_of(repeats, call):
    """The best time of `call` and its result."""
    out = []
    best = best_of_interleaved(repeats, {"call": lambda: out.append(call())})["call"]
    return best, out[-1]


def single_calls(points, labels, threshold):
    previous = mod.DistanceMetric
    mod.DistanceMetric = SingleCallsOnly
    try:
        return best_of(1, lambda: mod.cluster_refine(points, labels, threshold=threshold))
    finally:
        mod.DistanceMetric = previous


def with_noise_subset(points, labels, keep):
    """All cluster points and the first `keep` noise points."""
    noise = np.flatnonzero(labels == -1)
    rows = np.sort(np.concatenate([np.flatnonzero(labels != -1), noise[:keep]]))
    return np.ascontiguousarray(points[rows]), labels[rows].copy()


def run(points, labels, threshold, repeats, subset):
    noise = labels == -1
    n_noise = int(noise.sum())
    t_block, ours = best_of(repeats, lambda: mod.cluster_refine(points, labels, threshold=threshold))

    if subset >= n_noise:
        t_single, theirs = single_calls(points, labels, threshold)
        same = np.array_equal(theirs, ours)
        how = "measured"
    else:
        small, large = max(1, subset // 4), subset
        p1, l1 = with_noise_subset(points, labels, small)
        p2, l2 = with_noise_subset(points, labels, large)
        t1, _ = single_calls(p1, l1, threshold)
        t2, theirs = single_calls(p2, l2, threshold)
        per_noise = (t2 - t1) / (large - small)
        t_single = t2 + (n_noise - large) * per_noise
        t_check, check = best_of(1, lambda: mod.cluster_refine(p2, l2, threshold=threshold))
        same = np.array_equal(theirs, check)
        how = (f"extrapolated from {small} and {large} of {n_noise} noise points, "
               f"{per_noise * 1e3:.2f} ms per noise point")

    fit_rows = ~noise
    def nearest_centroid():
        nc = NearestCentroid(metric="euclidean").fit(points[fit_rows], ours[fit_rows])
        return nc.predict(points[noise])
    t_nc, predicted = best_of(repeats, nearest_centroid)
    agree = float(np.mean(predicted == ours[noise])) if n_noise else 1.0

    merged = len(np.unique(labels[labels != -1])) - len(np.unique(ours[ours != -1]))
    print(f"  clusters merged away: {merged}, noise points: {n_noise}")
    print(f"  blocks (scikit-learn metric)   {t_block:10.3f} s")
    print(f"  one call per pair              {t_single:10.3f} s   ({how})")
    print(f"  NearestCentroid fit + predict  {t_nc:10.3f} s")
    print(f"  per-pair / blocks              {t_single / t_block:10.1f} x")
    print(f"  blocks / NearestCentroid       {t_block / t_nc:10.1f} x")
    print(f"  labels equal on the single-call run: {same}")
    print(f"  NearestCentroid agrees on {agree:.2%} of the noise points")


# ---------------------------------------------------------------- scaling


def forwarding_numpy():
    """Not NumPy, so every centroid takes the NumPy calls; each name
    forwards to NumPy."""
    standin = types.ModuleType("numpy_standin")
    standin.__getattr__ = lambda name: getattr(np, name)
    return standin


def timed(call, budget=1.0, repeats=3):
    """Best of a few runs while a run is short, else one."""
    best, result = best_of(1, call)
    for _ in range(repeats - 1):
        if best > budget:
            break
        t, result = best_of(1, call)
        best = min(best, t)
    return best, result


def listed_estimate(points, labels, centroids):
    """Seconds for the NumPy calls of `centroids` centroids, from the best
    of three."""
    label = int(labels[labels != -1][0])
    t, _ = best_of(3, lambda: np.mean(np.array(points)[labels == label], axis=0))
    return centroids * t


def peak_memory(call):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def scaling_row(n, d, clusters, merge, budget, seed):
    points, labels = problem(n, d, clusters, 0.05, seed)
    threshold = clusters // 2 if merge else -1
    noise = labels == -1
    t_fast, ours = timed(lambda: mod.cluster_refine(points, labels, threshold=threshold))

    present = len(np.unique(labels[~noise]))
    after = len(np.unique(ours[ours != -1]))
    estimate = listed_estimate(points, labels, present + after)
    if estimate <= budget:
        previous = mod.np
        mod.np = forwarding_numpy()
        try:
            t_listed, theirs = timed(
                lambda: mod.cluster_refine(points, labels, threshold=threshold), repeats=2)
        finally:
            mod.np = previous
        listed = f"{t_listed:9.3f}"
        ratio = f"{t_listed / t_fast:7.1f}x"
        same = "yes" if np.array_equal(ours, theirs) else "NO"
    else:
        listed = f"{'not run':>9}"
        ratio = f"{'-':>8}"
        same = f"(~{estimate:.0f} s)"

    def nearest_centroid():
        nc = NearestCentroid(metric="euclidean").fit(points[~noise], ours[~noise])
        return nc.predict(points[noise])

    t_nc, predicted = timed(nearest_centroid)
    agree = float(np.mean(predicted == ours[noise]))
    peak = ""
    if n >= 1_000_000:
        peak = f"{peak_memory(lambda: mod.cluster_refine(points, labels, threshold=threshold)) / 2**20:8.1f}"
    print(f"| {n:>9,} | {d:>2} | {clusters:>6,} | {'half' if merge else 'none':>5} "
          f"| {t_fast:8.3f} | {listed} | {ratio} | {t_nc:8.3f} | {t_fast / t_nc:5.2f} "
          f"| {same:>9} | {agree:7.2%} | {peak:>8} |", flush=True)


def scaling(budget, seed):
    try:
        from threadpoolctl import threadpool_info

        kernels = ", ".join(f"{i['internal_api']} {i.get('architecture')} x{i['num_threads']}"
                            for i in threadpool_info())
    except ImportError:
        kernels = "threadpoolctl missing"
    print(f"scaling: 5% noise, Euclidean; BLAS: {kernels}; listed budget {budget:.0f} s")
    print("| points    | d  | clusters | merge | fast (s) | listed (s) | listed/fast "
          "| NC (s)   | fast/NC | same labels | NC agrees | peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for n in (100_000, 1_000_000):
        for d in (2, 8, 16):
            for clusters in (10, 100, 1_000, 10_000):
                for merge in (False, True):
                    scaling_row(n, d, clusters, merge, budget, seed)
    # Without noise and merges the call is the working labels and the two
    # tables; the noise step's distances grow with the clusters on their own.
    n, d = 100_000, 16
    alone = {}
    for clusters in (10, 100, 1_000, 10_000):
        points, labels = problem(n, d, clusters, 0.0, seed)
        alone[clusters], _ = best_of(5, lambda: mod.cluster_refine(points, labels))
    print(f"tables alone at {n:,} x {d} (no noise, no threshold): " + ", ".join(
        f"{k:,} clusters {t * 1e3:.1f} ms ({t / alone[10]:.2f}x)" for k, t in alone.items()))


# ------------------------------------------------------------- estimator




def estimator(repeats, seed):
    from korlith import ClusterRefiner

    print("ClusterRefiner.fit against refine_clusters + the clusterer's fit, "
          "10^6 x 8, 5% noise (best of interleaved runs)")
    print("| clusters | merge | refine_clusters + fit (s) | ClusterRefiner.fit (s) "
          "| ratio | same labels |")
    print("|---|---|---|---|---|---|")
    for clusters in (10, 1_000):
        points, labels = problem(1_000_000, 8, clusters, 0.05, seed)
        for threshold in (-1, clusters // 2):
            clusterer = GivenLabels(labels)
            refiner = ClusterRefiner(clusterer, threshold=threshold)
            got = {}
            times = best_of_interleaved(repeats, {
                "baseline": lambda: got.__setitem__("baseline", korlith.refine_clusters(
                    points, clusterer.fit(points).labels_, threshold=threshold)),
                "korlith": lambda: got.__setitem__("korlith", refiner.fit(points).labels_),
            })
            same = "yes" if np.array_equal(got["baseline"], got["korlith"]) else "NO"
            print(f"| {clusters:>8,} | {'half' if threshold >= 0 else 'none':>5} "
                  f"| {times['baseline']:9.3f} | {times['korlith']:9.3f} "
                  f"| {times['korlith'] / times['baseline']:5.2f} | {same:>4} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=16)
    parser.add_argument("--clusters", type=int, default=50)
    parser.add_argument("--noise", type=float, default=0.10)
    parser.add_argument("--merge-below", type=int, default=5,
                        help="threshold of the merging variant: labels below it merge")
    parser.add_argument("--single-subset", type=int, default=400,
                        help="noise points the per-pair path runs on before extrapolating")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--scaling", action="store_true", help="print only the scaling table")
    parser.add_argument("--estimator", action="store_true",
                        help="print only the ClusterRefiner.fit table")
    parser.add_argument("--listed-budget", type=float, default=30.0,
                        help="longest estimated run of the forced NumPy calls in the table, s")
    args = parser.parse_args()
    if args.scaling:
        scaling(args.listed_budget, args.seed)
        return
    if args.estimator:
        estimator(args.repeats, args.seed)
        return

    points, labels = problem(args.points, args.dims, args.clusters, args.noise, args.seed)
    print(f"{args.points} points, {args.dims} dims, {args.clusters} clusters, "
          f"{args.noise:.0%} noise")
    for name, threshold in (("noise only (threshold -1)", -1),
                            (f"with merging (threshold {args.merge_below})", args.merge_below)):
        print(name)
        run(points, labels, threshold, args.repeats, args.single_subset)
    print()
    scaling(args.listed_budget, args.seed)
    print()
    estimator(args.repeats, args.seed)


if __name__ == "__main__":
    main()

"""KNNLabelPropagation(neighbors="approximate") beside the neighbour graphs of
the approximate-neighbour libraries, on the same threads, in one run.

    python -P benchmarks/ann_fit.py                  # 10^5 and 10^6, 8 threads
    python -P benchmarks/ann_fit.py 20000 --jobs 4   # other sizes and threads
    python -P benchmarks/ann_fit.py --ten-million    # and the 10^7 fit, with its peak memory

16-dimensional blobs (10 centres, standard deviation 4), 1% labelled,
n_neighbors=10.  Per size:

- the anchor rows: the 10-NN graph alone of pynndescent, faiss-cpu (HNSW,
  M=16) and usearch (M=16), each with recall@10 against the exact
  neighbours of 2,000 sampled points, and korlith's own graph
  (``_kernels.knn_graph``) beside them.  pynndescent runs twice: at its
  usual graph of 16 (the point itself and 15 others), whose recall@10 on
  10^6 blobs is 0.946, and at 17, the least that reaches 0.95 there, so
  that one row compares at the recall korlith's graph is held to;
- the whole approximate fit, with its time as a ratio of each pynndescent
  row, and its accuracy on the unlabelled samples;
- the agreement of ``predict`` with the exact fit's, on queries near the
  data (training points moved 0.3 cluster widths) and away from it (three
  widths further from their centre), at 10^5 and below.

Then the first approximate fit in a fresh process against a warm one, on
20,000 points.  A library that is not installed prints as such: the project
installs none of them (pip install pynndescent faiss-cpu usearch to see the
rows).  Not one of the ``make bench`` scripts: 10^6 takes minutes.
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402

K = 10
N_CHECK = 2000
STD = 4.0


def data(n, seed=0):
    """Blobs made in place (make_blobs holds several copies at 10^7)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, size=(10, 16))
    y = rng.integers(0, 10, n)
    X = np.empty((n, 16))
    step = 1 << 20
    for start in range(0, n, step):
        part = slice(start, min(n, start + step))
        X[part] = centres[y[part]] + STD * rng.standard_normal((X[part].shape[0], 16))
    partial = np.where(rng.random(n) < 0.01, y, -1)
    return X, y, partial, centres


def pynndescent_graph(X32, jobs, neighbours=16):
    from pynndescent import NNDescent

    # Its usual setting: a graph of 16, the first being the point itself.
    ind, _ = NNDescent(X32, n_neighbors=neighbours, n_jobs=jobs, random_state=0).neighbor_graph
    return ind


def pynndescent_graph_17(X32, jobs):
    return pynndescent_graph(X32, jobs, 17)


def faiss_graph(X32, jobs):
    import faiss

    faiss.omp_set_num_threads(jobs)
    index = faiss.IndexHNSWFlat(X32.shape[1], 16)
    index.hnsw.efConstruction = 40
    index.add(X32)
    index.hnsw.efSearch = 32
    return index.search(X32, K + 1)[1]


def usearch_graph(X32, jobs):
    from usearch.index import Index

    index = Index(ndim=X32.shape[1], metric="l2sq", dtype="f32", connectivity=16,
                  expansion_add=40, expansion_search=32)
    index.add(np.arange(X32.shape[0]), X32, threads=jobs)
    return np.asarray(index.search(X32, K + 1, threads=jobs).keys)


def korlith_graph(X32, jobs):
    from korlith._kernels import knn_graph

    return knn_graph(X32, K, n_jobs=jobs)[0]


LIBRARIES = {"pynndescent": pynndescent_graph, "pynndescent, 17 neighbours": pynndescent_graph_17,
             "faiss-cpu HNSW": faiss_graph,
             "usearch HNSW": usearch_graph}


def recall(ind, check, exact):
    hits = 0
    for i, row, truth in zip(check, ind[check], exact, strict=True):
        hits += np.intersect1d(row[row != i][:K], truth).size
    return hits / (K * len(check))


def far_queries(X, y, centres, widths, seed=1, count=2000):
    rng = np.random.default_rng(seed)
    pick = rng.choice(X.shape[0], count, replace=False)
    away = X[pick] - centres[y[pick]]
    away /= np.linalg.norm(away, axis=1, keepdims=True)
    return X[pick] + widths * STD * away


def sizes_row(n, jobs, repeats):
    from sklearn.neighbors import NearestNeighbors

    from korlith import KNNLabelPropagation

    X, y, partial, centres = data(n)
    X32 = X.astype(np.float32)
    check = np.random.default_rng(0).choice(n, N_CHECK, replace=False)
    exact = NearestNeighbors(n_neighbors=K + 1).fit(X).kneighbors(X[check])[1][:, 1:]
    found = {}
    runs = {}
    for name, graph in LIBRARIES.items():
        try:
            graph(X32[:2000], jobs)  # imports, and numba's compilation
        except ImportError:
            print(f"n={n:>9}  {name:34} not installed", flush=True)
            continue
        runs[name] = lambda graph=graph, name=name: found.__setitem__(name, graph(X32, jobs))
    runs["korlith knn_graph"] = lambda: found.__setitem__("korlith knn_graph",
                                                          korlith_graph(X32, jobs))
    fits = {}

    def fit():
        fits["model"] = KNNLabelPropagation(neighbors="approximate", n_jobs=jobs).fit(X, partial)

    runs["KNNLabelPropagation fit"] = fit
    times = best_of_interleaved(repeats, runs)
    anchor = times.get("pynndescent")
    at_recall = times.get("pynndescent, 17 neighbours")
    for name, seconds in times.items():
        ratio = f"{seconds / anchor:5.2f}x pynndescent" if anchor else ""
        if at_recall:
            ratio += f", {seconds / at_recall:5.2f}x at 17"
        if name in found:
            quality = f"recall@{K} {recall(found[name], check, exact):.4f}"
        else:
            hidden = partial == -1
            quality = f"accuracy {(fits['model'].transduction_[hidden] == y[hidden]).mean():.4f}"
        print(f"n={n:>9}  {name:34} {seconds:8.2f} s  {ratio:36} {quality}", flush=True)
    if n <= 200_000:
        model = fits["model"]
        exact_model = KNNLabelPropagation(n_jobs=jobs).fit(X, partial)
        for label, widths in (("near the data", 0.3), ("three widths out", 3.0)):
            queries = far_queries(X, y, centres, widths)
            agree = (model.predict(queries) == exact_model.predict(queries)).mean()
            print(f"n={n:>9}  predict agreement, {label:17} {agree:.2%} of "
                  f"{queries.shape[0]} queries", flush=True)


FIRST_FIT = """
import time, sys
start = time.perf_counter()
sys.path.insert(0, {here!r})
from ann_fit import data
X, _, partial, _ = data(20000)
from korlith import KNNLabelPropagation
start = time.perf_counter()
KNNLabelPropagation(neighbors="approximate", n_jobs={jobs}).fit(X, partial)
first = time.perf_counter() - start
start = time.perf_counter()
KNNLabelPropagation(neighbors="approximate", n_jobs={jobs}).fit(X, partial)
print(first, time.perf_counter() - start)
"""

TEN_MILLION = """
import time, sys, resource
sys.path.insert(0, {here!r})
from ann_fit import data
X, y, partial, _ = data(10_000_000)
from korlith import KNNLabelPropagation
start = time.perf_counter()
model = KNNLabelPropagation(neighbors="approximate", n_jobs={jobs}).fit(X, partial)
seconds = time.perf_counter() - start
hidden = partial == -1
print(seconds, (model.transduction_[hidden] == y[hidden]).mean())
"""


def child(code, jobs):
    here = str(Path(__file__).resolve().parent)
    out = subprocess.run([sys.executable, "-P", "-c", code.format(here=here, jobs=jobs)],
                         capture_output=True, text=True, check=True)
    return [float(v) for v in out.stdout.split()]


def main(sizes, jobs, ten_million):
    for n in sizes:
        # Best of three up to 10**6: one run of a library varies by a fifth.
        sizes_row(n, jobs, repeats=3 if n <= 1_000_000 else 1)
    first, warm = child(FIRST_FIT, jobs)
    print(f"first approximate fit in a fresh process {first:6.2f} s, warm {warm:6.2f} s: "
          f"{first / warm:.2f}x  (n=20000)", flush=True)
    if ten_million:
        seconds, accuracy = child(TEN_MILLION, jobs)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 2**20
        print(f"n= 10000000  KNNLabelPropagation fit {seconds:8.1f} s  accuracy {accuracy:.4f}  "
              f"peak memory of the process {peak:.2f} GiB (data included)", flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    jobs = 8
    if "--jobs" in args:
        at = args.index("--jobs")
        jobs = int(args[at + 1])
        del args[at:at + 2]
    ten = "--ten-million" in args
    sizes = [int(a) for a in args if a.isdigit()] or [100_000, 1_000_000]
    os.environ.setdefault("OMP_NUM_THREADS", str(jobs))
    main(sizes, jobs, ten)

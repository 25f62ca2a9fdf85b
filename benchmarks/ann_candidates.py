"""Approximate-neighbour libraries side by side, for KNNLabelPropagation's choice.

Each candidate builds an index over n points of 16-dimensional blobs and
finds the 10 nearest other points of every point, on one thread (or on
``--jobs J``); recall@10 is measured against the exact neighbours of 2,000
sampled points.  korlith's own graph (``_kernels.knn_graph``) has no
settings and runs once per size.  Run it in a venv that holds the
candidates (pip install usearch faiss-cpu pynndescent):

    python -P benchmarks/ann_candidates.py 100000 1000000 [NAME ...] [M,EF_ADD,EF_SEARCH ...] [--jobs J]

A candidate that is not installed is reported as such.  This is not one of
the ``make bench`` scripts: the project installs only the library it chose.
"""

from __future__ import annotations

import os

import sys

JOBS = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 1
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[_name] = str(JOBS)

import time

import numpy as np
from sklearn.datasets import make_blobs
from sklearn.neighbors import NearestNeighbors

K = 10
N_CHECK = 2000


def usearch_knn(X, m, ef_add, ef_search):
    from usearch.index import Index

    index = Index(ndim=X.shape[1], metric="l2sq", dtype="f32", connectivity=m,
                  expansion_add=ef_add, expansion_search=ef_search)
    index.add(np.arange(X.shape[0]), X, threads=JOBS)
    found = index.search(X, K + 1, threads=JOBS)
    return np.asarray(found.keys)


def faiss_knn(X, m, ef_add, ef_search):
    import faiss

    faiss.omp_set_num_threads(JOBS)
    index = faiss.IndexHNSWFlat(X.shape[1], m)
    index.hnsw.efConstruction = ef_add
    index.add(X)
    index.hnsw.efSearch = ef_search
    _, ind = index.search(X, K + 1)
    return ind


def pynndescent_knn(X, m, ef_add, ef_search):
    from pynndescent import NNDescent

    # NN-descent has no graph degree or search breadth; its neighbour count
    # plays the part: the graph is built with more neighbours than kept.
    ind, _ = NNDescent(X, n_neighbors=max(K + 1, m), n_jobs=JOBS, random_state=0).neighbor_graph
    return ind


def korlith_knn(X, m, ef_add, ef_search):
    from korlith._kernels import knn_graph

    return knn_graph(X, K, n_jobs=JOBS)[0]


CANDIDATES = {"usearch": usearch_knn, "faiss-cpu": faiss_knn, "pynndescent": pynndescent_knn,
              "korlith": korlith_knn}
# (graph degree, breadth while adding, breadth while searching)
SETTINGS = [(8, 32, 32), (12, 48, 48), (16, 64, 64)]


def main(sizes, settings):
    for n in sizes:
        X, _ = make_blobs(n_samples=n, n_features=16, centers=20, cluster_std=4.0,
                          random_state=0)
        X = X.astype(np.float32)
        check = np.random.default_rng(0).choice(n, N_CHECK, replace=False)
        exact = NearestNeighbors(n_neighbors=K).fit(X).kneighbors(X[check], K + 1)[1]
        for name, knn in CANDIDATES.items():
            for setting in settings[:1] if name == "korlith" else settings:
                try:
                    knn(X[:1000], *setting)  # warm-up: imports, and numba's compilation
                except ImportError:
                    print(f"n={n:>8} {name:12} not installed", flush=True)
                    break
                start = time.perf_counter()
                ind = knn(X, *setting)
                seconds = time.perf_counter() - start
                hits = 0
                for i, row, truth in zip(check, ind[check], exact, strict=True):
                    hits += np.intersect1d(row[row != i][:K], truth[truth != i][:K]).size
                print(f"n={n:>8} {name:12} {setting!s:14} build+query {seconds:8.2f} s  "
                      f"recall@{K} {hits / (K * N_CHECK):.4f}", flush=True)


if __name__ == "__main__":
    names = [a for a in sys.argv[1:] if a in CANDIDATES] or list(CANDIDATES)
    for name in set(CANDIDATES) - set(names):
        del CANDIDATES[name]
    sizes = [int(a) for a, before in zip(sys.argv[1:], sys.argv)
             if a.isdigit() and before != "--jobs"] or [100_000]
    settings = [tuple(int(v) for v in a.split(",")) for a in sys.argv[1:] if "," in a]
    main(sizes, settings or SETTINGS)

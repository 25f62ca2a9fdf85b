"""KNNLabelPropagation's fit with exact and approximate neighbours, on one thread.

    python -P benchmarks/ann_fit.py                 # 10^5 both ways, 10^6 approximate
    python -P benchmarks/ann_fit.py 20000           # one size, both ways

16-dimensional blobs (10 centres, standard deviation 4), 1% labelled,
n_neighbors=10; accuracy on the unlabelled samples.  A first small fit runs
before the timings, so numba's compilation of pynndescent is not counted.
Not one of the ``make bench`` scripts: the exact fit at 10^5 alone takes
about half a minute.
"""

from __future__ import annotations

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[_name] = "1"

import sys
import time

import numpy as np
from sklearn.datasets import make_blobs

from korlith import KNNLabelPropagation


def data(n, seed=0):
    X, y = make_blobs(n_samples=n, n_features=16, centers=10, cluster_std=4.0,
                      random_state=seed)
    partial = np.where(np.random.default_rng(seed).random(n) < 0.01, y, -1)
    return X, y, partial


def main(plan):
    X, _, partial = data(5000)
    KNNLabelPropagation(neighbors="approximate", n_jobs=1).fit(X, partial)
    for n, modes in plan:
        X, y, partial = data(n)
        hidden = partial == -1
        for mode in modes:
            start = time.perf_counter()
            model = KNNLabelPropagation(neighbors=mode, n_jobs=1).fit(X, partial)
            seconds = time.perf_counter() - start
            accuracy = (model.transduction_[hidden] == y[hidden]).mean()
            print(f"n={n:>8} {mode:12} fit {seconds:7.1f} s  accuracy {accuracy:.2%}  "
                  f"n_iter_ {model.n_iter_}", flush=True)


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]]
    main([(n, ("exact", "approximate")) for n in sizes]
         or [(100_000, ("exact", "approximate")), (1_000_000, ("approximate",))])

"""Data makers that tasks call, so the cluster's workers import this module.

The worker processes cannot import the test modules themselves (pytest
loads them without a package on the path), so what a task runs lives here,
in a folder put on the path before the cluster starts.
"""

import time

import numpy as np


def clustered(n, d=3, k=6, noise=0.2, seed=0):
    """Well separated clusters labelled 0..k-1 and noise, with no near-ties.

    Every point's nearest centroid is nearer than the second by far more
    than the rounding of any centroid, so sums taken chunk by chunk cannot
    change an answer.
    """
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-50, 50, (k, d))
    labels = rng.integers(0, k, n)
    points = centres[labels] + rng.normal(0, 1, (n, d))
    labels[rng.random(n) < noise] = -1
    present = np.unique(labels[labels >= 0])
    if len(present) > 1:
        centroids = np.array([points[labels == c].mean(axis=0) for c in present])
        gaps = np.sort(np.linalg.norm(points[:, None] - centroids[None], axis=2), axis=1)
        assert (gaps[:, 1] - gaps[:, 0]).min() > 1e-6
    return points, labels


def slow_rows(block, n, seed, pause, block_info=None):
    """Rows of ``clustered(n, seed=seed)`` for this block, after a pause."""
    time.sleep(pause)
    (start, _stop), _ = block_info[None]["array-location"]
    points, _labels = clustered(n, seed=seed)
    return points[start:start + block.shape[0]]


def changing_labels(block, folder, block_info=None):
    """Labels that read as given the first time and with cluster 3 renamed
    to 1003 every later time, whichever worker reads them."""
    import os

    (start, _stop), = block_info[None]["array-location"]
    marker = os.path.join(folder, f"read-{start}")
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return np.where(block == 3, 1003, block)
    return block

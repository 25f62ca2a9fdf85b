"""The cluster refinement of points held in memory, built from label tables.

``cluster_refine`` merges the clusters below a threshold into the nearest
remaining one by their centroids, then gives every noise point the label of
the nearest centroid.  Both steps only ever measure centroids and noise
points, so the refinement can run on much less than the whole point set:

1. the means of every label, in one native pass (:func:`label_tables`,
   byte for byte the centroids the module makes);
2. the merge step on those centroids alone, each handed to the module as a
   cluster of one row (:func:`merge_targets`);
3. the means after the merge, again one pass;
4. the noise step on those centroids, each a one-row cluster, and the noise
   points (:func:`nearest_labels`).

The estimator and the Dask path share these steps; :func:`refine` strings
them together for one array.  The result equals the module's own on the
whole point set, and two rules hold where the module alone would give up:

- Distances of the Minkowski family grow with the scale of the points and
  overflow to infinity past about 1e154 (Euclidean), where every distance
  ties.  The points are then scaled by a power of two first, which is exact
  and keeps the order of the distances, so the labels are those of the
  same points at a smaller scale.
- Where every distance is still infinite (or NaN), a point or a merging
  cluster takes the first candidate, the smallest label, as
  :meth:`ClusterRefiner.predict <korlith.ClusterRefiner.predict>` and
  ``argmin`` do, instead of staying noise.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from korlith._validation import INT32, distance_metric

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = [
    "DensePoints",
    "label_tables",
    "measuring_scale",
    "merge_targets",
    "nearest_labels",
    "no_cluster_left",
    "refine",
    "scale_for",
]

# Each metric of the Minkowski family with the power its per-feature terms
# are raised to before they are added: the largest distance it can compute
# is about (d * (2 * largest) ** power) ** (1 / power).  Chebyshev takes a
# maximum, no sum, so its feature count does not matter.
_POWERS = {"euclidean": 2, "l2": 2, "manhattan": 1, "cityblock": 1, "l1": 1}
_MAXIMA = {"chebyshev", "infinity"}

# What a sum of powered terms may reach, as a power of two: float64 ends at
# 2**1024, and the margin covers the rounding of the terms.
_HEADROOM = 1000

# Noise rows per native call, as float64 entries (32 MiB).
_CHUNK_ENTRIES = 1 << 22


def label_tables(
    points: npt.NDArray[np.float64], labels: npt.NDArray[np.int32]
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64], npt.NDArray[np.float64],
           npt.NDArray[np.float64]]:
    """Per label other than -1, ascending: (labels, row counts, column sums,
    means), the means byte for byte ``points[labels == k].mean(axis=0)``."""
    from korlith._kernels import label_means

    tables: tuple[Any, Any, Any, Any] = label_means(
        np.ascontiguousarray(points, dtype=np.float64), np.ascontiguousarray(labels))
    return tables


def scale_for(largest: float, metric: str, p: int, d: int) -> float:
    """A power of two that keeps every distance between points no larger
    than `largest` in absolute value finite, or 1.0 when they already are
    (or `metric` is not of the Minkowski family, whose order scaling keeps)."""
    if metric in _MAXIMA:
        power, terms = 1, 1
    elif metric in _POWERS or metric == "minkowski":
        power, terms = _POWERS.get(metric, p), max(d, 1)
    else:
        return 1.0
    if not largest > 0.0 or not math.isfinite(largest):
        return 1.0
    # 2 * largest < 2 ** (exponent + 1): the widest difference of two values.
    exponent = math.frexp(largest)[1] + 1
    allowed = (_HEADROOM - math.log2(terms)) / power
    if exponent <= allowed:
        return 1.0
    return math.ldexp(1.0, -math.ceil(exponent - allowed))


def measuring_scale(means: npt.NDArray[np.float64], noise_largest: float,
                    rows_largest: Callable[[], float], metric: str, p: int, d: int) -> float:
    """The power of two by which the points are scaled before anything is
    measured (see :func:`scale_for`): what the centroids `means` and the
    noise rows (none larger than `noise_largest`) need, as those are all
    the refinement measures; where sums overflowed and left `means`
    infinite, what the largest row, asked of `rows_largest` only then,
    needs."""
    scale = scale_for(max(_largest(means), noise_largest), metric, p, d)
    if scale == 1.0 and not np.isfinite(means).all():
        scale = scale_for(rows_largest(), metric, p, d)
    return scale


def merge_targets(
    keys: npt.NDArray[np.int32], centroids: npt.NDArray[np.float64],
    merging: npt.NDArray[np.bool_], metric: str, p: int,
) -> npt.NDArray[np.int32]:
    """Where each cluster goes: its own label where `merging` is False, else
    the label of the nearest cluster that is not merging (by centroid, the
    smaller label on equal distances), or -1 when every cluster merges.

    `keys` are ascending cluster labels, one row of `centroids` each.
    """
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

    targets = keys.astype(np.int32, copy=True)
    if not merging.any():
        return targets
    staying = np.flatnonzero(~merging)
    if staying.size == 0:
        targets[:] = -1
        return targets
    # Staying clusters renumbered 0, 1, ... and merging ones -2, -3, ...,
    # each in ascending order of its label, so that threshold 0 picks
    # exactly the merging ones and table order is label order.  One row per
    # cluster makes the module's first table these very centroids.
    renumbered = np.empty(keys.size, dtype=np.int32)
    renumbered[staying] = np.arange(staying.size, dtype=np.int32)
    renumbered[merging] = -2 - np.arange(int(merging.sum()), dtype=np.int32)
    found = cluster_refine(np.ascontiguousarray(centroids, dtype=np.float64), renumbered,
                           metric, p, 0)
    # -1 only where every distance to a staying cluster was infinite or NaN:
    # the first of them, as on equal distances.
    found[found == -1] = 0
    targets[merging] = keys[staying[found[merging]]]
    return targets


def nearest_labels(
    keys: npt.NDArray[np.int32], centroids: npt.NDArray[np.float64],
    points: npt.NDArray[np.float64], metric: str, p: int,
) -> npt.NDArray[np.int32]:
    """The label of the nearest centroid to each row of `points`, the
    smaller label on equal distances; -1 for all when there is no centroid.

    `keys` are ascending cluster labels, one row of `centroids` each.
    """
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

    n = points.shape[0]
    out = np.full(n, -1, dtype=np.int32)
    if keys.size == 0 or n == 0:
        return out
    centroids = np.ascontiguousarray(centroids, dtype=np.float64)
    step = max(1, _CHUNK_ENTRIES // max(points.shape[1], 1))
    for start in range(0, n, step):
        rows = points[start:start + step]
        # The centroids go in as clusters of one row each, ahead of the
        # noise rows: the module's noise step then compares each row with
        # exactly these centroids, in ascending label order, with its own
        # metric and ties.  The lowest threshold keeps its merge step idle.
        given = np.concatenate([keys, np.full(rows.shape[0], -1, dtype=np.int32)])
        found = cluster_refine(np.concatenate([centroids, rows]), given, metric, p, INT32.min)
        out[start:start + rows.shape[0]] = found[keys.size:]
    # Every distance infinite or NaN: the first centroid, as on equal ones.
    out[out == -1] = keys[0]
    return out


class DensePoints:
    """Points held as one C-contiguous float64 array, the usual source."""

    def __init__(self, points: npt.NDArray[np.float64]) -> None:
        self.points = points
        self.n, self.d = points.shape

    def tables(self, labels: npt.NDArray[np.int32]) -> tuple[Any, Any, Any, Any]:
        """(labels, row counts, column sums, means) of every label but -1,
        ascending."""
        return label_tables(self.points, labels)

    def rows(self, index: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
        # take: a third of the time of fancy indexing on rows
        return np.take(self.points, index, axis=0)

    def largest(self) -> float:
        return _largest(self.points)

    def scaled(self, factor: float) -> DensePoints:
        return DensePoints(self.points * factor)


def refine(
    points: Any, labels: npt.NDArray[np.int32], metric: str, p: int,
    threshold: int, min_cluster_size: int | None = None, *, with_means: bool = False,
) -> Any:
    """The refined labels: clusters labelled below `threshold`, or of fewer
    than `min_cluster_size` points, merged into the nearest remaining
    cluster, then every noise point given the label of the nearest centroid.

    `points` is a C-contiguous float64 array of finite values, or an object
    that offers what :class:`DensePoints` offers; `labels` are int32, one
    per point.  With `with_means`, (labels, their clusters ascending, the
    mean of each) of an array `points`; the means are those of the refined
    labels, the noise rows added last.  Raises ValueError when no cluster
    would remain.
    """
    # Made once here, so that a metric scikit-learn refuses fails even
    # where no distance is needed, with scikit-learn's own error.
    distance_metric(metric, p)
    given = DensePoints(points) if isinstance(points, np.ndarray) else points
    source = given
    keys, counts, sums, means = source.tables(labels)
    merging = keys < threshold
    if min_cluster_size is not None:
        merging |= counts < min_cluster_size
    if keys.size and merging.all():
        raise ValueError(no_cluster_left(keys, counts, threshold, min_cluster_size))
    out = labels.copy()
    noise = np.flatnonzero(out == -1)
    noise_rows = source.rows(noise)
    scale = measuring_scale(means, _largest(noise_rows), source.largest, metric, p, source.d)
    if scale != 1.0:
        source = source.scaled(scale)
        keys, counts, sums, means = source.tables(labels)
        noise_rows = source.rows(noise)
    if merging.any():
        targets = merge_targets(keys, means, merging, metric, p)
        # Every target is a cluster (some cluster stays), so the noise is
        # what it was; the centroids are those after the merge.
        out = _relabel(out, keys, targets)
        keys, counts, sums, means = source.tables(out)
    if noise.size:
        out[noise] = nearest_labels(keys, means, noise_rows, metric, p)
    if not with_means:
        return out
    if source is not given:
        keys, _, _, means = given.tables(out)
    elif noise.size:
        # The clusters' sums so far, and the noise rows' that joined them.
        joined, joined_counts, joined_sums, _ = label_tables(noise_rows, out[noise])
        at = np.searchsorted(keys, joined)
        counts, sums = counts.copy(), sums.copy()
        counts[at] += joined_counts
        sums[at] += joined_sums
        means = sums / counts[:, None]
    return out, keys, means


def _relabel(labels: npt.NDArray[np.int32], keys: npt.NDArray[np.int32],
             targets: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]:
    """`labels` with each of `keys` (ascending, every label but -1) replaced
    by its target; -1 stays."""
    lo, hi = int(keys[0]), int(keys[-1])
    if hi - lo <= 4 * labels.size:
        # A table indexed by the label: one load per point.
        table = np.full(hi - lo + 2, -1, dtype=np.int32)
        table[keys.astype(np.int64) - lo] = targets
        where = labels.astype(np.int64) - lo
        where[labels == -1] = hi - lo + 1
        return table[where]
    out = labels.copy()
    clustered = labels != -1
    out[clustered] = targets[np.searchsorted(keys, labels[clustered])]
    return out


def _largest(*arrays: Any) -> float:
    """The largest absolute value in `arrays`, without a copy of any; rows
    that are made on demand (a sparse source's) say it themselves."""
    found = 0.0
    for a in arrays:
        if hasattr(a, "largest"):
            found = max(found, a.largest())
        elif a.size:
            found = max(found, float(a.max()), -float(a.min()))
    return found


def no_cluster_left(keys: Any, counts: Any, threshold: int,
                     min_cluster_size: int | None) -> str:
    if min_cluster_size is not None and (keys >= threshold).any():
        return (f"min_cluster_size={min_cluster_size} would leave no cluster: the largest "
                f"cluster at or above threshold={threshold} has "
                f"{int(counts[keys >= threshold].max())} points")
    return (f"threshold={threshold} would leave no cluster: every cluster label is below it "
            f"(the largest is {int(keys.max())}), so every cluster would be merged away")

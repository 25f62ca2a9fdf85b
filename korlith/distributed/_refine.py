"""Cluster refinement of point sets held in dask arrays."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from korlith._refinement import (
    _largest,
    label_tables,
    measuring_scale,
    merge_targets,
    nearest_labels,
    no_cluster_left,
)
from korlith._validation import (
    distance_metric,
    first_outside_int32,
    refine_options,
)
from korlith.distributed._inputs import dask_describe, is_dask_array, known_chunks
from korlith.distributed._plan import tree_reduce

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["refine_clusters"]


# ---------------------------------------------------------------- checking


def _points_array(points: Any) -> Any:
    if not is_dask_array(points):
        raise TypeError(f"points must be a dask array, got {dask_describe(points)}")
    if points.ndim != 2:
        raise ValueError(
            f"points must be 2-D (one row per point), got {dask_describe(points)}"
        )
    if points.dtype.kind not in "iuf":
        raise TypeError(f"points must hold real numbers, got {dask_describe(points)}")
    known_chunks(points, "points")
    n, d = points.shape
    if n and d == 0:
        raise ValueError(f"points must have at least one column, got {dask_describe(points)}")
    # Each task needs whole rows; the row chunks stay the caller's.
    if len(points.chunks[1]) > 1:
        points = points.rechunk({1: -1})
    return points


def _labels_array(labels: Any, points: Any) -> Any:
    import dask.array as da

    if not is_dask_array(labels):
        array = np.asarray(labels)
        if array.size == 0 and array.ndim == 1 and array.dtype.kind == "f":
            # np.asarray([]) is float64; an empty list is still a valid
            # empty label vector.
            array = array.astype(np.int64)
        labels = array
    if labels.ndim != 1:
        raise ValueError(f"labels must be 1-D, got {dask_describe(labels)}")
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must hold integers, got {dask_describe(labels)}")
    n = points.shape[0]
    if labels.shape[0] != n:
        raise ValueError(
            f"labels must have one entry per row of points ({n}), got shape {labels.shape}"
        )
    rows = points.chunks[0]
    if isinstance(labels, np.ndarray):
        return da.from_array(labels, chunks=(rows,))
    known_chunks(labels, "labels")
    return labels if labels.chunks[0] == rows else labels.rechunk((rows,))


def _metric_options(metric: Any, p: Any, threshold: Any) -> tuple[str, int, int]:
    metric, p, threshold = refine_options(metric, p, threshold)
    # Made here once so that a name scikit-learn does not know fails before
    # any task runs, with scikit-learn's own error.
    distance_metric(metric, p)
    return metric, p, threshold


# ------------------------------------------------------- refine: the tasks


def _block_labels(labels: npt.NDArray[Any]) -> npt.NDArray[np.int32]:
    labels = np.asarray(labels)
    bad = first_outside_int32(labels)
    if bad is not None:
        raise ValueError(f"labels holds {bad}, outside the 32-bit label range")
    return labels.astype(np.int32, copy=False)


def _block_points(points: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    coords = np.ascontiguousarray(points, dtype=np.float64)
    if not np.isfinite(coords).all():
        raise ValueError("points must be finite, got NaN or infinity")
    return coords


def _stats(points: npt.NDArray[Any], labels: npt.NDArray[Any],
           scale: float = 1.0) -> tuple[Any, Any, Any, float, float]:
    """(cluster labels ascending, row counts, column sums, largest absolute
    value of all rows, that of the noise rows) of one chunk, its rows
    multiplied by `scale` first; the tables in one native pass over them."""
    coords = _block_points(points)
    if scale != 1.0:
        # A new array: the block may be the caller's own memory.
        coords = coords * scale
    block_labels = np.ascontiguousarray(_block_labels(labels))
    keys, counts, sums, _ = label_tables(coords, block_labels)
    return (keys, counts, sums, _largest(coords),
            _largest(np.take(coords, np.flatnonzero(block_labels == -1), axis=0)))


def _group_sums(keys: npt.NDArray[Any], counts: npt.NDArray[np.int64],
                sums: npt.NDArray[np.float64]) -> tuple[Any, Any, Any]:
    """Rows of a (label, row count, column sums) table that share a label,
    added up: (labels ascending as int32, counts, sums).

    Rows are added in the order given, so the same table always gives the
    same sums.
    """
    merged, inverse = np.unique(keys, return_inverse=True)
    total_counts = np.zeros(merged.size, dtype=np.int64)
    np.add.at(total_counts, inverse, counts)
    total_sums = np.zeros((merged.size, sums.shape[1]))
    np.add.at(total_sums, inverse, sums)
    return merged.astype(np.int32), total_counts, total_sums


def _combine_stats(*parts: tuple[Any, Any, Any, float, float]) -> tuple[Any, ...]:
    tables = _group_sums(*(np.concatenate([part[i] for part in parts]) for i in range(3)))
    return (*tables, max(part[3] for part in parts), max(part[4] for part in parts))


def _tables(points: Any, labels: Any, scale: float) -> tuple[Any, ...]:
    """`_stats` of all chunks, added up in a tree, computed."""
    import dask

    partial = [
        dask.delayed(_stats)(block, block_labels, scale)
        for block, block_labels in zip(
            points.to_delayed().ravel(), labels.to_delayed().ravel(), strict=True
        )
    ]
    ((*found,),) = dask.compute(tree_reduce(partial, _combine_stats))
    return tuple(found)


@dataclass(frozen=True, eq=False)
class _Tables:
    """What every noise-step task needs, as one object in the task graph.

    `keys` are table A's labels and `targets` their merge targets (None when
    nothing merges); `labels` and `centroids` are table B, the centroids of
    the rows multiplied by `scale`, the power of two at which no distance
    overflows, as every noise row is before it is measured.
    """

    keys: npt.NDArray[np.int32]
    targets: npt.NDArray[np.int32] | None
    labels: npt.NDArray[np.int32]
    centroids: npt.NDArray[np.float64]
    metric: str
    p: int
    scale: float


def _noise_step(points: npt.NDArray[Any], labels: npt.NDArray[Any],
                tables: _Tables) -> npt.NDArray[np.int32]:
    keys, targets, table_labels, table = (tables.keys, tables.targets, tables.labels,
                                          tables.centroids)
    metric, p = tables.metric, tables.p

    out = np.array(_block_labels(labels), dtype=np.int32)
    clustered = np.flatnonzero(out != -1)
    where = np.searchsorted(keys, out[clustered])
    # The tables came from an earlier read of the labels.  A label they do
    # not hold means this read gave other labels (an unseeded random step,
    # a store rewritten in between), and any lookup would pick some other
    # cluster's row.
    missing = where == keys.size
    missing[~missing] = keys[where[~missing]] != out[clustered[~missing]]
    if missing.any():
        raise ValueError(
            f"labels holds {out[clustered[missing]][0]}, a cluster that the "
            f"earlier read of labels did not have: labels computed differently "
            f"the second time; persist or store them before calling refine_clusters"
        )
    if targets is not None:
        out[clustered] = targets[where]
    noise = np.flatnonzero(out == -1)
    if noise.size == 0 or table_labels.size == 0:
        return out
    rows = np.take(_block_points(points), noise, axis=0)
    if tables.scale != 1.0:
        rows *= tables.scale
    out[noise] = nearest_labels(table_labels, table, rows, metric, p)
    return out


def refine_clusters(
    points: Any,
    labels: Any,
    *,
    metric: str = "minkowski",
    p: int = 2,
    threshold: int = -1,
) -> Any:
    """Tidy the labels of a density clustering held in dask arrays.

    Does what :func:`korlith.refine_clusters` does -- clusters labelled
    below `threshold` merged into the cluster at or above it with the
    nearest centroid, then every noise point (-1) given the label of the
    nearest centroid -- chunk by chunk:

    1. every chunk counts its rows per label and sums their columns in one
       native pass (the one the in-memory function makes its means with),
       and the partial tables are added up in a tree; the means are
       table A;
    2. the merge step runs in the calling process on table A's centroids,
       by the same rules and code as the in-memory function (ascending
       labels, a strictly smaller distance wins, so the smaller label wins
       ties, and distances always between table A's centroids, so merges
       never chain);
    3. table B's centroids follow from the merged sums;
    4. each chunk's noise rows go through the native module with table B,
       which computes the distances in blocks.

    As in memory, the labels do not depend on the scale of the points:
    where Minkowski-family distances between the centroids and noise rows
    could overflow, or the sums themselves did, step 1 runs again on the
    rows scaled down by a power of two, and every distance is measured at
    that scale; where every distance is still infinite the first cluster
    wins.

    Steps 1 to 3 run when this function is called; the returned array is
    lazy and computes step 4.

    The result equals :func:`korlith.refine_clusters` on the gathered
    arrays, except where a point's two nearest centroids lie closer
    together than the rounding of the centroids: sums added chunk by chunk
    round differently from a mean over all rows at once.

    Parameters
    ----------
    points : dask.array.Array of real, shape (n, d)
        The clustered points, chunked along the rows; chunks that split
        the columns are joined.  Must be finite; each chunk is read twice,
        and so is each chunk of `labels` (three times where step 1 runs
        again at a smaller scale).
    labels : dask.array.Array or array_like of int, shape (n,)
        The clustering's labels, -1 for noise, in 32-bit range; rechunked
        to the row chunks of `points` if they differ.
    metric : str, default "minkowski"
        A metric name that :class:`sklearn.metrics.DistanceMetric` knows.
    p : int, default 2
        Order of the Minkowski metric; ignored by other metrics.
    threshold : int, default -1
        Clusters with a label below it are merged into the others.

    Returns
    -------
    dask.array.Array of int32, shape (n,)
        The refined labels, with the row chunks of `points`.

    Raises
    ------
    TypeError
        `points` is not a dask array of reals, `labels` does not hold
        integers, or `metric`, `p` or `threshold` has the wrong type.
    ValueError
        `threshold` lies above every cluster's label, so that no cluster
        would remain (found by the first pass, before the returned array is
        made); `points` is not 2-D, the lengths disagree, chunk sizes are unknown,
        `p` or `threshold` does not fit in 32 bits; scikit-learn's
        ValueError for a metric name it does not know.  These are raised
        before any task runs.  A point that is not finite or a label
        outside 32 bits is found by the task that reads it, and its
        ValueError reaches the caller.  So are labels that compute
        differently on the second read (a cluster the tables of the first
        read do not hold): persist or store such labels first.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> from korlith.distributed import refine_clusters
    >>> points = da.from_array(
    ...     np.array([[0, 0], [0, 1], [10, 0], [10, 1], [1, 0], [9, 0.5]]), chunks=(2, 2))
    >>> refined = refine_clusters(points, [0, 0, 1, 1, -1, -1])
    >>> refined.chunks
    ((2, 2, 2),)
    >>> refined.compute()
    array([0, 0, 1, 1, 0, 1], dtype=int32)
    """
    import dask.array as da

    points = _points_array(points)
    labels = _labels_array(labels, points)
    metric, p, threshold = _metric_options(metric, p, threshold)
    d = points.shape[1]

    keys, counts, sums, largest, noise_largest = _tables(points, labels, 1.0)
    merging = keys < threshold
    if keys.size and merging.all():
        raise ValueError(no_cluster_left(keys, counts, threshold, None))
    means = sums / counts[:, None]
    scale = measuring_scale(means, noise_largest, lambda: largest, metric, p, d)
    if scale != 1.0:
        # The sums again, of the scaled rows: scaling the sums instead would
        # keep any that overflowed, and round tiny values otherwise than
        # the in-memory call, which scales the rows.
        keys, counts, sums, _, _ = _tables(points, labels, scale)
        means = sums / counts[:, None]
        merging = keys < threshold

    targets: npt.NDArray[np.int32] | None = None
    table_labels, table = keys, means
    if merging.any():
        targets = merge_targets(keys, means, merging, metric, p)
        table_labels, table_counts, table_sums = _group_sums(targets, counts, sums)
        table = table_sums / table_counts[:, None]

    tables = _Tables(keys, targets, table_labels, np.ascontiguousarray(table), metric, p, scale)
    # Blockwise by row index: map_blocks would align the labels with the
    # columns, as NumPy broadcasting does.
    return da.blockwise(
        _noise_step, "i", points, "ij", labels, "i", tables, None,
        concatenate=True, dtype=np.int32, meta=np.empty(0, dtype=np.int32),
    )

"""Cluster refinement and connected components on Dask collections.

The functions here take point sets and edge lists that are larger than one
machine holds -- dask arrays read from zarr or HDF5, dask DataFrames read
from Parquet -- and run korlith's steps on them chunk by chunk, on whatever
scheduler is active: a ``distributed.Client`` (a ``LocalCluster`` or a real
cluster) or Dask's threads.  Only small tables (one row per cluster) and a
few counters travel to the calling process.

Label propagation has no counterpart here.  Its sweeps are sequential: a
node keeps the first label it gets and later nodes of a sweep see it, so
sweeps run in parallel would give other labels; and a k-nearest-neighbour
graph is usually one giant component, so splitting it by component gains
nothing either.

Dask is imported when a function is called, not when this module is
imported, and it is an optional dependency: ``pip install
korlith[distributed]``.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from korlith._validation import (
    INT32,
    describe,
    distance_metric,
    first_outside_int32,
    index,
    refine_options,
)

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["ComponentArrays", "connected_components", "refine_clusters"]

# Partial results are combined this many at a time.
_SPLIT_EVERY = 8


class ComponentArrays(NamedTuple):
    """Connected components as lazy dask arrays, one entry per node.

    Attributes
    ----------
    component_of : dask.array.Array of int64, shape (n,)
        The smallest node index in each node's component: the same id for
        every node of a component, whatever the partitioning.
    has_label : dask.array.Array of bool, shape (n,)
        Whether the node's component holds a labelled node.
    """

    component_of: Any
    has_label: Any


# ---------------------------------------------------------------- checking


def _dask_describe(value: Any) -> str:
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        return f"{type(value).__name__} of shape {tuple(shape)} and dtype {dtype}"
    return describe(value)


def _is_dask_array(value: Any) -> bool:
    import dask.array as da

    return isinstance(value, da.Array)


def _known_chunks(array: Any, name: str) -> None:
    if any(np.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{name} must have known chunk sizes, got {array.chunks}; "
            f"call {name}.compute_chunk_sizes() first"
        )


def _points_array(points: Any) -> Any:
    if not _is_dask_array(points):
        raise TypeError(f"points must be a dask array, got {_dask_describe(points)}")
    if points.ndim != 2:
        raise ValueError(
            f"points must be 2-D (one row per point), got {_dask_describe(points)}"
        )
    if points.dtype.kind not in "iuf":
        raise TypeError(f"points must hold real numbers, got {_dask_describe(points)}")
    _known_chunks(points, "points")
    n, d = points.shape
    if n and d == 0:
        raise ValueError(f"points must have at least one column, got {_dask_describe(points)}")
    # Each task needs whole rows; the row chunks stay the caller's.
    if len(points.chunks[1]) > 1:
        points = points.rechunk({1: -1})
    return points


def _labels_array(labels: Any, points: Any) -> Any:
    import dask.array as da

    if not _is_dask_array(labels):
        array = np.asarray(labels)
        if array.size == 0 and array.ndim == 1 and array.dtype.kind == "f":
            # np.asarray([]) is float64; an empty list is still a valid
            # empty label vector.
            array = array.astype(np.int64)
        labels = array
    if labels.ndim != 1:
        raise ValueError(f"labels must be 1-D, got {_dask_describe(labels)}")
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must hold integers, got {_dask_describe(labels)}")
    n = points.shape[0]
    if labels.shape[0] != n:
        raise ValueError(
            f"labels must have one entry per row of points ({n}), got shape {labels.shape}"
        )
    rows = points.chunks[0]
    if isinstance(labels, np.ndarray):
        return da.from_array(labels, chunks=(rows,))
    _known_chunks(labels, "labels")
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


def _stats(points: npt.NDArray[Any], labels: npt.NDArray[Any]) -> tuple[Any, Any, Any]:
    """(cluster labels ascending, row counts, column sums) of one chunk."""
    coords = _block_points(points)
    labels = _block_labels(labels)
    d = coords.shape[1]
    keep = labels != -1
    labels = labels[keep]
    if labels.size == 0:
        return np.empty(0, np.int32), np.empty(0, np.int64), np.empty((0, d))
    coords = coords[keep]
    low, high = int(labels.min()), int(labels.max())
    if high - low <= 4 * labels.size + 1024:
        # Labels are usually a short run of integers: count them in place
        # rather than sorting them.
        offset = (labels.astype(np.int64) - low).astype(np.intp)
        counts = np.bincount(offset, minlength=high - low + 1)
        present = np.flatnonzero(counts)
        keys = (present + low).astype(np.int32)
        counts = counts[present]
        inverse = np.full(high - low + 1, -1, dtype=np.intp)
        inverse[present] = np.arange(present.size)
        offset = inverse[offset]
    else:
        keys, offset, counts = np.unique(labels, return_inverse=True, return_counts=True)
    sums = np.empty((keys.size, d))
    for j in range(d):
        sums[:, j] = np.bincount(offset, weights=coords[:, j], minlength=keys.size)
    return keys, counts.astype(np.int64), sums


def _combine_stats(*parts: tuple[Any, Any, Any]) -> tuple[Any, Any, Any]:
    keys = np.concatenate([part[0] for part in parts])
    counts = np.concatenate([part[1] for part in parts])
    sums = np.concatenate([part[2] for part in parts])
    merged, inverse = np.unique(keys, return_inverse=True)
    total_counts = np.zeros(merged.size, dtype=np.int64)
    np.add.at(total_counts, inverse, counts)
    total_sums = np.zeros((merged.size, sums.shape[1]))
    np.add.at(total_sums, inverse, sums)
    return merged.astype(np.int32), total_counts, total_sums


@dataclass(frozen=True, eq=False)
class _Tables:
    """What every noise-step task needs, as one object in the task graph.

    `keys` are table A's labels and `targets` their merge targets (None when
    nothing merges); `labels` and `centroids` are table B.
    """

    keys: npt.NDArray[np.int32]
    targets: npt.NDArray[np.int32] | None
    labels: npt.NDArray[np.int32]
    centroids: npt.NDArray[np.float64]
    metric: str
    p: int


def _noise_step(points: npt.NDArray[Any], labels: npt.NDArray[Any],
                tables: _Tables) -> npt.NDArray[np.int32]:
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

    keys, targets, table_labels, table = (tables.keys, tables.targets, tables.labels,
                                          tables.centroids)
    metric, p = tables.metric, tables.p

    out = np.array(_block_labels(labels), dtype=np.int32)
    if targets is not None:
        clustered = out != -1
        out[clustered] = targets[np.searchsorted(keys, out[clustered])]
    noise = np.flatnonzero(out == -1)
    if noise.size == 0 or table_labels.size == 0:
        return out
    # The centroids go in as rows of their own, one per label, ahead of the
    # chunk's noise rows: the centroid of a single row is that row, so the
    # module's noise step compares each noise row with exactly these
    # centroids, in ascending label order, with its own metric and ties.
    # The lowest threshold keeps its merge step idle.
    rows = np.concatenate([table, np.take(_block_points(points), noise, axis=0)])
    given = np.concatenate([table_labels, np.full(noise.size, -1, dtype=np.int32)])
    found = cluster_refine(rows, given, metric, p, INT32.min)
    out[noise] = found[table_labels.size:]
    return out


def _merge_on_centroids(
    keys: npt.NDArray[np.int32], centroids: npt.NDArray[np.float64],
    metric: str, p: int, threshold: int,
) -> npt.NDArray[np.int32]:
    """The merge target of every cluster of table A (-1: it became noise)."""
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

    # One row per cluster, so the module's table A is these very centroids
    # and its merge step picks each target by its own rules.  No row is
    # noise, and a cluster turns to noise only when every cluster lies
    # below the threshold, which leaves the noise step no centroid to use.
    merged: npt.NDArray[np.int32] = cluster_refine(
        np.ascontiguousarray(centroids), keys.copy(), metric, p, threshold
    )
    return merged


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

    1. every chunk counts its rows per label and sums their columns, and
       the partial tables are added up in a tree; the means are table A;
    2. the merge step runs in the calling process on table A's centroids,
       by the same rules as the in-memory function (ascending labels, a
       strictly smaller distance wins, so the smaller label wins ties, and
       distances always between table A's centroids, so merges never
       chain);
    3. table B's centroids follow from the merged sums;
    4. each chunk's noise rows go through the native module with table B,
       which computes the distances in blocks.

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
        the columns are joined.  Must be finite; each chunk is read twice.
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
        `points` is not 2-D, the lengths disagree, chunk sizes are unknown,
        `p` or `threshold` does not fit in 32 bits; scikit-learn's
        ValueError for a metric name it does not know.  These are raised
        before any task runs.  A point that is not finite or a label
        outside 32 bits is found by the task that reads it, and its
        ValueError reaches the caller.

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
    import dask
    import dask.array as da

    points = _points_array(points)
    labels = _labels_array(labels, points)
    metric, p, threshold = _metric_options(metric, p, threshold)

    partial = [
        dask.delayed(_stats)(block, block_labels)
        for block, block_labels in zip(
            points.to_delayed().ravel(), labels.to_delayed().ravel(), strict=True
        )
    ]
    while len(partial) > 1:
        partial = [
            dask.delayed(_combine_stats)(*partial[i:i + _SPLIT_EVERY])
            for i in range(0, len(partial), _SPLIT_EVERY)
        ]
    ((keys, counts, sums),) = dask.compute(partial[0])

    targets: npt.NDArray[np.int32] | None = None
    table_labels, table = keys, sums / counts[:, None]
    if keys.size and keys[0] < threshold:
        targets = _merge_on_centroids(keys, table, metric, p, threshold)
        kept = targets != -1
        table_labels, inverse = np.unique(targets[kept], return_inverse=True)
        table_counts = np.bincount(inverse, weights=counts[kept], minlength=table_labels.size)
        table_sums = np.empty((table_labels.size, sums.shape[1]))
        for j in range(sums.shape[1]):
            table_sums[:, j] = np.bincount(inverse, weights=sums[kept, j],
                                           minlength=table_labels.size)
        table = table_sums / table_counts[:, None]
        table_labels = table_labels.astype(np.int32)

    tables = _Tables(keys, targets, table_labels, np.ascontiguousarray(table), metric, p)
    # Blockwise by row index: map_blocks would align the labels with the
    # columns, as NumPy broadcasting does.
    return da.blockwise(
        _noise_step, "i", points, "ij", labels, "i", tables, None,
        concatenate=True, dtype=np.int32, meta=np.empty(0, dtype=np.int32),
    )


# ---------------------------------------------------- components: the tasks
#
# Edges live in partitions of (k, 2) int64 arrays.  A round hashes every
# edge to a partition by one of its endpoints, so each partition then holds
# the whole neighbourhood of its nodes, and rewrites it by a star rule
# (Kiveris et al., 2014, "Connected components in MapReduce and beyond"):
#
#   large star: each node u links every larger neighbour to m(u), the
#               smallest of u and its neighbours;
#   small star: each node u links itself and its smaller neighbours to the
#               smallest of them.
#
# Neither changes which nodes are connected; alternated, they end in one star
# per component centred on its smallest node, after a number of rounds that
# grows with the logarithm of the graph's size.  Edges are kept as
# (larger, smaller) pairs between rounds.

# A round's pieces grow with the square of its partition count, and each
# costs the scheduler about a millisecond: a round pools the edges into
# partitions of some two million.
_POOLED_EDGES = 1 << 21
# Up to this many nodes a pair packs into one int64.
_PACKED_NODES = 1 << 31
_MAX_WIDTH = 256
_GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def _order(where: npt.NDArray[np.intp], count: int) -> npt.NDArray[np.intp]:
    # A stable sort of 16-bit keys is a radix sort.
    if count <= 1 << 16:
        where = where.astype(np.uint16)
    return np.argsort(where, kind="stable")


def _partition_of(nodes: npt.NDArray[np.int64], count: int) -> npt.NDArray[np.intp]:
    # Multiplicative hashing spreads runs of consecutive node ids; the top
    # 32 bits of the product, scaled to `count`, pick the partition.
    mixed = (nodes.astype(np.uint64) * _GOLDEN) >> np.uint64(32)
    return ((mixed * np.uint64(count)) >> np.uint64(32)).astype(np.intp)


def _split(pairs: npt.NDArray[np.int64], keys: npt.NDArray[np.int64], count: int,
           n: int) -> tuple[npt.NDArray[np.int64], ...]:
    """`pairs` cut into `count` pieces by the partition of `keys`.

    Up to 2^31 nodes a piece holds each pair packed into one int64, which
    halves what travels between workers.
    """
    where = _partition_of(keys, count)
    order = _order(where, count)
    bounds = np.searchsorted(where[order], np.arange(1, count))
    if n <= _PACKED_NODES:
        packed = (pairs[:, 0] << 32) | pairs[:, 1]
        return tuple(np.split(packed[order], bounds))
    # np.take gathers whole rows several times faster than indexing does.
    return tuple(np.split(np.take(pairs, order, axis=0), bounds))


def _distinct(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """np.unique by sorting: on integers it is many times faster than
    NumPy's own when no inverse is asked for."""
    ordered = np.sort(values)
    if ordered.size == 0:
        return ordered
    return ordered[np.r_[True, ordered[1:] != ordered[:-1]]]


def _unique_pairs(pieces: tuple[npt.NDArray[np.int64], ...], n: int) -> npt.NDArray[np.int64]:
    """The distinct pairs of `_split`'s pieces, sorted by first and then second column."""
    if n <= _PACKED_NODES:
        # Sorting one int64 per pair is several times faster than sorting rows.
        packed = _distinct(np.concatenate(pieces)) if pieces else np.empty(0, np.int64)
        return np.column_stack([packed >> 32, packed & 0xFFFFFFFF])
    pairs = np.concatenate(pieces) if pieces else np.empty((0, 2), np.int64)
    if pairs.shape[0] == 0:
        return pairs
    return np.unique(pairs, axis=0)


def _edge_block(block: Any, n: int) -> npt.NDArray[np.int64]:
    """One partition of the caller's edges, checked, as (larger, smaller)."""
    if hasattr(block, "to_numpy"):
        block = block.to_numpy()
    pairs = np.asarray(block)
    if pairs.size and (pairs.min() < 0 or pairs.max() >= n):
        bad = pairs[(pairs < 0) | (pairs >= n)][0]
        raise ValueError(f"edges holds the node index {bad}, outside 0..{n - 1}")
    pairs = pairs.astype(np.int64, copy=False).reshape(-1, 2)
    return np.column_stack([pairs.max(axis=1), pairs.min(axis=1)])


def _local_stars(block: Any, n: int) -> npt.NDArray[np.int64]:
    """The partition's own components, each as a star on its smallest node."""
    from scipy.sparse import coo_array
    from scipy.sparse.csgraph import connected_components as scipy_components

    pairs = _edge_block(block, n)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    if pairs.shape[0] == 0:
        return pairs
    nodes, local = np.unique(pairs, return_inverse=True)
    local = local.reshape(-1, 2)
    count = nodes.size
    graph = coo_array((np.ones(local.shape[0], dtype=np.int8), (local[:, 0], local[:, 1])),
                      shape=(count, count))
    _, component = scipy_components(graph, directed=False)
    # `nodes` is sorted, so a component's first local index is its smallest node.
    _, first = np.unique(component, return_index=True)
    centre = nodes[first[component]]
    leaf = nodes != centre
    return np.column_stack([nodes[leaf], centre[leaf]])


def _split_both_ways(pairs: npt.NDArray[np.int64], count: int, n: int) -> tuple[Any, ...]:
    directed = np.concatenate([pairs, pairs[:, ::-1]])
    return _split(directed, directed[:, 0], count, n)


def _split_by_larger(pairs: npt.NDArray[np.int64], count: int, n: int) -> tuple[Any, ...]:
    return _split(pairs, pairs[:, 0], count, n)


def _groups(pairs: npt.NDArray[np.int64]) -> tuple[Any, Any, Any, Any, Any]:
    """Of pairs sorted by source: (source, target, group starts, sizes, min target)."""
    source, target = pairs[:, 0], pairs[:, 1]
    starts = np.flatnonzero(np.r_[True, source[1:] != source[:-1]])
    sizes = np.diff(np.r_[starts, source.size])
    return source, target, starts, sizes, np.minimum.reduceat(target, starts)


def _large_star(n: int, *pieces: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], int]:
    """Large-star edges, and how many nodes break the one-star-per-component form."""
    directed = _unique_pairs(pieces, n)
    if directed.shape[0] == 0:
        return np.empty((0, 2), np.int64), 0
    source, target, starts, sizes, low = _groups(directed)
    node = source[starts]
    # Finished when every node either has only larger neighbours (a centre)
    # or exactly one neighbour, a smaller one (a leaf): a leaf's centre then
    # has a larger neighbour, so it has no smaller one.
    unsettled = int(np.count_nonzero((low < node) & (sizes > 1)))
    smallest = np.repeat(np.minimum(node, low), sizes)
    larger = target > source
    return np.column_stack([target[larger], smallest[larger]]), unsettled


def _small_star(n: int, *pieces: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    pairs = _unique_pairs(pieces, n)
    if pairs.shape[0] == 0:
        return pairs
    source, target, starts, sizes, low = _groups(pairs)
    smallest = np.repeat(low, sizes)
    moved = target != smallest
    return np.concatenate([
        np.column_stack([target[moved], smallest[moved]]),
        np.column_stack([source[starts], low]),
    ])


def _shuffle(parts: list[Any], split: Any, rule: Any, count: int, n: int,
             nout: int | None = None) -> list[Any]:
    import dask

    pieces = [dask.delayed(split, nout=count)(part, count, n) for part in parts]
    return [dask.delayed(rule, nout=nout)(n, *(piece[j] for piece in pieces))
            for j in range(count)]


def _split_by_chunk(pairs: npt.NDArray[np.int64], size: int, count: int) -> tuple[Any, ...]:
    where = (pairs[:, 0] // size).astype(np.intp)
    order = _order(where, count)
    bounds = np.searchsorted(where[order], np.arange(1, count))
    return tuple(np.split(np.take(pairs, order, axis=0), bounds))


def _chunk_components(start: int, stop: int, *pieces: npt.NDArray[np.int64]) -> Any:
    component = np.arange(start, stop, dtype=np.int64)
    for piece in pieces:
        component[piece[:, 0] - start] = piece[:, 1]
    return component


def _roots_of(component: npt.NDArray[np.int64], start: int,
              labelled: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    return _distinct(component[labelled - start])


def _all_roots(*roots: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    return _distinct(np.concatenate(roots))


def _round_width(wanted: int) -> int:
    """How many partitions a round uses: near `wanted`, a multiple of the
    worker threads of the active distributed client, so none idles."""
    width = max(1, min(wanted, _MAX_WIDTH))
    threads = 0
    if "distributed" in sys.modules:
        try:
            threads = sum(sys.modules["distributed"].get_client().nthreads().values())
        except ValueError:  # no client
            threads = 0
    if threads:
        width = max(threads, min(_MAX_WIDTH, round(width / threads) * threads))
    return width


def _edge_partitions(edges: Any, n: int) -> tuple[list[Any], int]:
    """The partitions of `edges` as delayed objects, and the edge count (-1: unknown)."""
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(edges, da.Array):
        if edges.ndim != 2 or edges.shape[1] != 2:
            raise ValueError(
                f"edges must have shape (m, 2), one row per edge, got {_dask_describe(edges)}"
            )
        if edges.dtype.kind not in "iu":
            raise TypeError(f"edges must hold node indices, got {_dask_describe(edges)}")
        if len(edges.chunks[1]) > 1:
            edges = edges.rechunk({1: -1})
        m = edges.shape[0]
        return list(edges.to_delayed().ravel()), -1 if np.isnan(m) else int(m)
    if isinstance(edges, dd.DataFrame):
        from pandas.api.types import is_integer_dtype

        columns = list(edges.columns)
        if len(columns) != 2:
            raise ValueError(f"edges must have two columns, got {len(columns)}: {columns}")
        for column, dtype in edges.dtypes.items():
            if not is_integer_dtype(dtype) or str(dtype)[0].isupper():
                # A nullable column (Int64, UInt32, ...) may hold missing
                # values, which are no node index.
                raise TypeError(
                    f"edges must hold node indices, got column {column!r} of dtype {dtype}"
                )
        return list(edges.to_delayed()), -1
    raise TypeError(
        f"edges must be a dask array of shape (m, 2) or a dask DataFrame, "
        f"got {_dask_describe(edges)}"
    )


def _labelled_nodes(labelled: Any, n: int) -> npt.NDArray[np.int64]:
    if labelled is None:
        return np.empty(0, dtype=np.int64)
    array = np.asarray(labelled)
    if array.ndim != 1:
        raise ValueError(f"labelled must be 1-D, got {describe(array)}")
    if array.dtype == np.bool_:
        if array.size != n:
            raise ValueError(
                f"labelled must have one entry per node ({n}), got shape ({array.size},)"
            )
        return np.flatnonzero(array).astype(np.int64)
    if array.size == 0:
        return np.empty(0, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"labelled must hold node indices or booleans, got {describe(array)}")
    if array.min() < 0 or array.max() >= n:
        bad = array[(array < 0) | (array >= n)][0]
        raise ValueError(f"labelled holds the node index {bad}, outside 0..{n - 1}")
    return _distinct(array.astype(np.int64))


def connected_components(edges: Any, n: int, labelled: Any = None) -> ComponentArrays:
    """Split an undirected graph held as a dask edge list into components.

    Each partition of `edges` first collapses its own components into
    stars centred on their smallest node.  Then rounds of large-star and
    small-star contraction (Kiveris et al., 2014) run over the edges,
    hashed to partitions by endpoint, until every component is one star
    centred on its smallest node; the number of rounds grows with the
    logarithm of the graph's size.  Each round is a Dask graph of NumPy
    work per partition, kept on the workers; only a count of unfinished
    nodes comes back to the calling process after each round.

    The rounds run when this function is called; the returned arrays are
    lazy.

    Parameters
    ----------
    edges : dask.array.Array of int, shape (m, 2), or dask.dataframe.DataFrame
        One row per edge, the two node indices in ``0..n-1``, in either
        order; a DataFrame has exactly two integer columns.  Self loops
        and repeated edges are allowed.
    n : int
        The number of nodes; nodes on no edge are components of their own.
    labelled : array_like of int, array_like of bool, or None
        The labelled nodes: their indices, or a mask with one entry per
        node; None for none.

    Returns
    -------
    ComponentArrays
        ``(component_of, has_label)``: lazy dask arrays of length `n`, with
        ``component_of`` the smallest node index of each node's component.

    Raises
    ------
    TypeError
        `edges` is neither a dask array nor a dask DataFrame, or does not
        hold integers; `n` is not an integer; `labelled` holds neither
        indices nor booleans.
    ValueError
        `edges` has the wrong shape or number of columns, `n` is negative,
        a labelled index lies outside ``0..n-1`` or a mask has the wrong
        length; raised before any task runs.  An edge whose node index lies
        outside ``0..n-1`` is found by the task that reads it, and its
        ValueError reaches the caller.

    Examples
    --------
    Two linked pairs and a lone node, with node 2 labelled:

    >>> import dask.array as da
    >>> from korlith.distributed import connected_components
    >>> edges = da.from_array([[1, 0], [2, 3]], chunks=(1, 2))
    >>> found = connected_components(edges, 5, labelled=[2])
    >>> found.component_of.compute()
    array([0, 0, 2, 2, 4])
    >>> found.has_label.compute()
    array([False, False,  True,  True, False])
    """
    import dask
    import dask.array as da

    n = index(n, "n")
    if n < 0:
        raise ValueError(f"n must be 0 or more, got {n}")
    blocks, m = _edge_partitions(edges, n)
    marked = _labelled_nodes(labelled, n)
    width = _round_width(len(blocks) if m < 0 else -(-m // _POOLED_EDGES))

    parts = list(dask.persist(*(dask.delayed(_local_stars)(b, n) for b in blocks)))
    while parts:
        ls = _shuffle(parts, _split_both_ways, _large_star, width, n, nout=2)
        stars = [x[0] for x in ls]
        unsettled = dask.delayed(sum)([x[1] for x in ls])
        *stars, unsettled = dask.persist(*stars, unsettled)
        if int(dask.compute(unsettled)[0]) == 0:
            break
        parts = list(dask.persist(*_shuffle(stars, _split_by_larger, _small_star, width, n)))

    size = max(1, -(-n // width))
    bounds = list(range(0, n, size)) + [n] if n else [0, 0]
    count = len(bounds) - 1
    split = [dask.delayed(_split_by_chunk, nout=count)(part, size, count) for part in parts]
    chunks = []
    roots = []
    for c in range(count):
        start, stop = bounds[c], bounds[c + 1]
        chunk = dask.delayed(_chunk_components)(start, stop, *(s[c] for s in split))
        chunks.append(chunk)
        inside = marked[(marked >= start) & (marked < stop)]
        if inside.size:
            roots.append(dask.delayed(_roots_of)(chunk, start, inside))
    lengths = [bounds[c + 1] - bounds[c] for c in range(count)]
    component_of = da.concatenate([
        da.from_delayed(chunk, shape=(length,), dtype=np.int64)
        for chunk, length in zip(chunks, lengths, strict=True)
    ])
    if roots:
        every_root = dask.delayed(_all_roots)(*roots)
        has_label = da.concatenate([
            da.from_delayed(dask.delayed(np.isin)(chunk, every_root), shape=(length,),
                            dtype=np.bool_)
            for chunk, length in zip(chunks, lengths, strict=True)
        ])
    else:
        has_label = da.zeros(n, dtype=np.bool_, chunks=component_of.chunks)
    return ComponentArrays(component_of, has_label)

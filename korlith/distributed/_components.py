"""Connected components of graphs held as dask edge lists.

Every partition of the edges is first contracted by the native union-find
(`contract_edges`): what is left of it is a forest, one row (node, root)
for each node it touches other than the smallest of its component, so a
partition never keeps more rows than it has distinct nodes, whatever its
edge count.  Then one of two global steps:

- Up to `_TREE_NODES` nodes, when the labels of all nodes fit in one
  worker's memory: the forests are combined in a tree, `_FORESTS_AT_ONCE`
  at a time, each combining task concatenating and contracting again, and the
  last task labels all n nodes from the forests left (`edge_components`).
  Work and transfer grow with the contracted size, and nothing is shuffled.
- Above it: the forests are pooled into partitions of about
  `_POOLED_EDGES` rows and go through rounds of large-star and small-star
  contraction, which never gather the graph in one place.
"""

from __future__ import annotations

from functools import partial
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from korlith._graph_paths import frame_edges, labelled_array
from korlith._validation import available_cpus, describe, index
from korlith.distributed._inputs import dask_describe
from korlith.distributed._plan import client_threads, tree_reduce

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["ComponentArrays", "connected_components"]

# Up to this many nodes the tree of forests runs.  Its last task holds the
# labels of all n nodes (int64: 1 GiB at this size) and the union-find's
# own array beside the forests it reads (two int32 per row, a row per edge
# at most and per node at most): within one worker of a usual cluster.
# Past it, the rounds keep every piece of work to one partition.
_TREE_NODES = 1 << 27
# The labels the tree's last task makes are handed out in chunks of this
# many nodes.
_OUTPUT_CHUNK = 1 << 22
# At most this many partitions of the caller's edges go to one task.
_PARTITIONS_AT_ONCE = 8
# A union-find over all n nodes beats numbering the ids the edges hold
# once a partition holds at least n / _DENSE_EDGES edges (measured on
# random graphs of 10^7 nodes).
_DENSE_EDGES = 64
# How many forests one task of the tree reads.  A forest holds at most one
# row per edge and per node, so the last task reads at most this many
# partitions' worth of rows.  Contracting again before that is pure
# overhead when the partitions share few components (a random graph), so
# the tree is wide and shallow.
_FORESTS_AT_ONCE = 32


class ComponentArrays(NamedTuple):
    """Connected components as dask arrays.

    The fields mean what the same fields of :class:`korlith.api.Components`
    mean, so code moves between the two unchanged; ``members`` has no
    counterpart here.

    Attributes
    ----------
    component_of : dask.array.Array of int64, shape (n,)
        The number of each node's component, ``0..n_components - 1``,
        components in ascending order of their smallest node: the same
        numbers whatever the partitioning, and those of
        :func:`korlith.connected_components` on the same edges.
    has_label : dask.array.Array of bool, shape (n_components,)
        Whether each component holds a labelled node; its length, the
        component count, is known, as the components are found when
        :func:`connected_components` is called.
    node_has_label : dask.array.Array of bool, shape (n,)
        ``has_label[component_of]``: whether each node's component holds a
        labelled node.
    """

    component_of: Any
    has_label: Any
    node_has_label: Any


# ------------------------------------------------------------ contraction


def _edge_block(block: Any, n: int, partition: int) -> npt.NDArray[Any]:
    """One partition of the caller's edges, checked against 0..n-1, as a
    C-contiguous (m, 2) array of int32 or int64."""
    if hasattr(block, "columns") and hasattr(block, "iloc"):
        block = frame_edges(block, "edges", f" of partition {partition}")
    pairs = np.asarray(block).reshape(-1, 2)
    if pairs.size and (pairs.min() < 0 or pairs.max() >= n):
        bad = pairs[(pairs < 0) | (pairs >= n)][0]
        raise ValueError(f"edges holds the node index {bad}, outside 0..{n - 1}")
    if pairs.dtype not in (np.int32, np.int64):
        # Every id lies in 0..n-1, so it fits.
        pairs = pairs.astype(np.int64)
    return np.ascontiguousarray(pairs)


def _forest(edges: npt.NDArray[Any], n: int | None) -> npt.NDArray[np.int64]:
    """The forest of the components of `edges`: (node, root) rows, sorted by
    node, for every node on an edge that is not its component's smallest.

    With `n` given (the tree path, where n labels fit in a task) and enough
    edges to pay for a pass over n nodes, the union-find runs over all n
    nodes and the forest is read off its labels; otherwise it runs over the
    ids the edges hold, which costs a sort of them.
    """
    if n is None or _DENSE_EDGES * edges.shape[0] < n:
        from korlith._kernels import contract_edges

        forest: npt.NDArray[np.int64] = contract_edges(edges)
        return forest
    from korlith._kernels import edge_components

    component_of = edge_components(edges, n)
    # The forest's nodes are the endpoints that are not their own root.
    ends = edges.ravel()
    moved = np.zeros(n, dtype=np.bool_)
    moved[ends[component_of[ends] != ends]] = True
    nodes = np.flatnonzero(moved)
    return np.column_stack([nodes, component_of[nodes]])


def _narrow(forest: npt.NDArray[np.int64], tree: bool) -> npt.NDArray[Any]:
    # On the tree path every id is below 2**31, and int32 rows halve what
    # travels to the tree's next task.
    return forest.astype(np.int32) if tree else forest


def _contract(n: int, tree: bool, first: int, *blocks: Any) -> npt.NDArray[Any]:
    """The forest of the components of a few partitions of the edges, the
    first of them partition `first`."""
    edges = [_edge_block(block, n, first + k) for k, block in enumerate(blocks)]
    forest = _forest(edges[0] if len(edges) == 1 else np.concatenate(edges), n if tree else None)
    return _narrow(forest, tree)


def _combine_forests(*forests: npt.NDArray[Any], n: int | None) -> npt.NDArray[Any]:
    """The forest of the union of several forests."""
    return _narrow(_forest(np.concatenate(forests), n), n is not None)


def _label_nodes(*forests: npt.NDArray[Any], n: int) -> npt.NDArray[np.int64]:
    """The smallest node of each of the n nodes' components, from the
    union of `forests`; the union-find over n nodes needs no contraction
    first."""
    from korlith._kernels import edge_components

    edges = np.concatenate(forests) if forests else np.empty((0, 2), dtype=np.int64)
    component_of: npt.NDArray[np.int64] = edge_components(edges, n)
    return component_of


def _numbered(smallest: npt.NDArray[np.int64],
              labelled: npt.NDArray[np.int64]) -> tuple[Any, Any, Any]:
    """(component_of, has_label, node_has_label) of all n nodes, from the
    smallest node of each node's component: a component is numbered by the
    rank of its smallest node, as korlith.api numbers it."""
    is_root = smallest == np.arange(smallest.size, dtype=smallest.dtype)
    rank = np.cumsum(is_root, dtype=np.int64)
    rank -= 1
    component_of = rank[smallest]
    has_label = np.zeros(int(rank[-1]) + 1 if rank.size else 0, dtype=np.bool_)
    has_label[component_of[labelled]] = True
    return component_of, has_label, has_label[component_of]


def _rows(forest: npt.NDArray[np.int64]) -> int:
    return int(forest.shape[0])


# ------------------------------------------------------------ star rounds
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
# costs the scheduler about a millisecond: before the rounds, the forests
# are pooled into partitions of some two million rows, however many
# partitions the caller's edges came in.
_POOLED_EDGES = 1 << 21
# Up to this many nodes a pair packs into one int64.
_PACKED_NODES = 1 << 31
# No round uses more partitions than this, however many threads the
# cluster has.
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


def _round_width(wanted: int, threads: int) -> int:
    """How many partitions a round uses: near `wanted`, a multiple of the
    `threads` of the cluster when it has that many so that none idles, and
    never more than `_MAX_WIDTH`."""
    width = max(1, min(wanted, _MAX_WIDTH))
    if threads:
        width = max(threads, round(width / threads) * threads)
    return min(width, _MAX_WIDTH)


def _edge_partitions(edges: Any) -> list[Any]:
    """The partitions of `edges` as delayed objects, checked as far as their
    shape and dtype show."""
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(edges, da.Array):
        if edges.ndim != 2 or edges.shape[1] != 2:
            raise ValueError(
                f"edges must have shape (m, 2), one row per edge, got {dask_describe(edges)}"
            )
        if edges.dtype.kind not in "iu":
            raise TypeError(f"edges must hold node indices, got {dask_describe(edges)}")
        if len(edges.chunks[1]) > 1:
            edges = edges.rechunk({1: -1})
        return list(edges.to_delayed().ravel())
    if isinstance(edges, dd.DataFrame):
        from pandas.api.types import is_bool_dtype, is_integer_dtype

        columns = list(edges.columns)
        if len(columns) != 2:
            raise ValueError(f"edges must have two columns, got {len(columns)}: {columns}")
        for column, dtype in edges.dtypes.items():
            # A nullable column (Int64, int64[pyarrow], ...) is read, and a
            # missing value in it refused by the task that finds it.
            if not is_integer_dtype(dtype) or is_bool_dtype(dtype):
                raise TypeError(
                    f"edges must hold node indices, got column {column!r} of dtype {dtype}"
                )
        return list(edges.to_delayed())
    raise TypeError(
        f"edges must be a dask array of shape (m, 2) or a dask DataFrame, "
        f"got {dask_describe(edges)}"
    )


def _labelled_nodes(labelled: Any, n: int) -> npt.NDArray[np.int64]:
    if labelled is None:
        return np.empty(0, dtype=np.int64)
    array = labelled_array(labelled)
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




# ------------------------------------------------------------ the two paths


def _by_tree(forests: list[Any], n: int, marked: npt.NDArray[np.int64]) -> ComponentArrays:
    """The components of all n nodes, from the forests combined in a tree."""
    import dask
    import dask.array as da

    if forests:
        smallest = tree_reduce(forests, partial(_combine_forests, n=n),
                               partial(_label_nodes, n=n), split_every=_FORESTS_AT_ONCE)
    else:
        smallest = dask.delayed(_label_nodes)(n=n)
    # Run now and kept on the cluster: the component count, and so the
    # length of has_label, is known only once the tree has run, and the
    # arrays below then read what it left instead of running it again.
    numbered = dask.persist(*dask.delayed(_numbered, nout=3)(smallest, marked))
    (n_components,) = dask.compute(dask.delayed(len)(numbered[1]))
    component_of = da.from_delayed(numbered[0], shape=(n,), dtype=np.int64)
    has_label = da.from_delayed(numbered[1], shape=(int(n_components),), dtype=np.bool_)
    node_has_label = da.from_delayed(numbered[2], shape=(n,), dtype=np.bool_)
    if n > _OUTPUT_CHUNK:
        component_of = component_of.rechunk(_OUTPUT_CHUNK)
        node_has_label = node_has_label.rechunk(_OUTPUT_CHUNK)
    return ComponentArrays(component_of, has_label, node_has_label)


def _pooled(forests: list[Any]) -> list[Any]:
    """The forests, already persisted, contracted together in runs of about
    `_POOLED_EDGES` rows, so that the rounds' partition count follows the
    contracted size and not the partition count of the caller's edges."""
    import dask

    sizes = dask.compute(*(dask.delayed(_rows)(forest) for forest in forests))
    pools: list[list[Any]] = [[]]
    held = 0
    for forest, size in zip(forests, sizes, strict=True):
        if pools[-1] and held + size > _POOLED_EDGES:
            pools.append([])
            held = 0
        pools[-1].append(forest)
        held += size
    return list(dask.persist(*(
        pool[0] if len(pool) == 1 else dask.delayed(_combine_forests)(*pool, n=None)
        for pool in pools if pool
    )))


def _by_rounds(forests: list[Any], n: int, marked: npt.NDArray[np.int64]) -> ComponentArrays:
    """The labels of all n nodes, from large-star and small-star rounds."""
    import dask
    import dask.array as da

    parts = _pooled(list(dask.persist(*forests))) if forests else []
    width = _round_width(len(parts), client_threads())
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
    chunks = [dask.delayed(_chunk_components)(bounds[c], bounds[c + 1], *(s[c] for s in split))
              for c in range(count)]
    return _numbered_chunks(chunks, bounds, size, marked)


# --------------------------------------------------- numbering by chunks
#
# After the rounds each chunk of nodes knows the smallest node of each of
# its nodes' components, a root that may lie in any chunk.  A component's
# number is the rank of its root among all roots: the chunk holding the
# root knows the rank within itself, and the chunks before it add their
# root counts.  Each chunk asks the chunks holding its roots for their
# numbers, so what travels is one request per distinct root, never n labels.


def _roots_in(component: npt.NDArray[np.int64], start: int) -> npt.NDArray[np.int64]:
    return start + np.flatnonzero(component == np.arange(start, start + component.size))


def _requests(component: npt.NDArray[np.int64], size: int, count: int) -> tuple[Any, ...]:
    wanted = _distinct(component)
    return tuple(np.split(wanted, np.searchsorted(wanted, np.arange(1, count) * size)))


def _answers(roots: npt.NDArray[np.int64], offset: int,
             *requests: npt.NDArray[np.int64]) -> tuple[Any, ...]:
    return tuple(offset + np.searchsorted(roots, asked) for asked in requests)


def _renumber(component: npt.NDArray[np.int64], asked: tuple[Any, ...],
              *answers: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    values = np.concatenate(asked)
    numbers = np.concatenate(answers)
    renumbered: npt.NDArray[np.int64] = numbers[np.searchsorted(values, component)]
    return renumbered


def _numbered_chunks(chunks: list[Any], bounds: list[int], size: int,
                     marked: npt.NDArray[np.int64]) -> ComponentArrays:
    import dask
    import dask.array as da

    count = len(chunks)
    roots = [dask.delayed(_roots_in)(chunk, bounds[c]) for c, chunk in enumerate(chunks)]
    roots = list(dask.persist(*roots))
    sizes = dask.compute(*(dask.delayed(len)(r) for r in roots))
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n_components = int(offsets[-1])
    asked = [dask.delayed(_requests, nout=count)(chunk, size, count) for chunk in chunks]
    answers = [dask.delayed(_answers, nout=count)(roots[c], int(offsets[c]),
                                                  *(a[c] for a in asked))
               for c in range(count)]
    numbered = [dask.delayed(_renumber)(chunks[d], asked[d], *(a[d] for a in answers))
                for d in range(count)]
    lengths = [bounds[c + 1] - bounds[c] for c in range(count)]
    flags = dask.delayed(_flags)(n_components, *(
        dask.delayed(_numbers_at)(numbered[c], marked[(marked >= bounds[c])
                                                      & (marked < bounds[c + 1])] - bounds[c])
        for c in range(count)))
    component_of = da.concatenate([
        da.from_delayed(chunk, shape=(length,), dtype=np.int64)
        for chunk, length in zip(numbered, lengths, strict=True)
    ])
    has_label = da.from_delayed(flags, shape=(n_components,), dtype=np.bool_)
    node_has_label = da.concatenate([
        da.from_delayed(dask.delayed(_lookup)(flags, chunk), shape=(length,), dtype=np.bool_)
        for chunk, length in zip(numbered, lengths, strict=True)
    ])
    return ComponentArrays(component_of, has_label, node_has_label)


def _numbers_at(numbers: npt.NDArray[np.int64], at: npt.NDArray[np.int64]) -> Any:
    return numbers[at]


def _flags(n_components: int, *labelled: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    flags = np.zeros(n_components, dtype=np.bool_)
    for numbers in labelled:
        flags[numbers] = True
    return flags


def _lookup(flags: npt.NDArray[np.bool_], numbers: npt.NDArray[np.int64]) -> Any:
    return flags[numbers]


def connected_components(edges: Any, n: int, labelled: Any = None) -> ComponentArrays:
    """Split an undirected graph held as a dask edge list into components.

    Each partition of `edges` is first contracted by korlith's native
    union-find into a forest of its own components, one row per node it
    touches, however many edges it holds.  Then:

    - when the labels of all `n` nodes fit in one worker's memory (up to
      2**27 nodes, 1 GiB of labels), the forests are combined in a tree,
      up to 32 at a time, and the tree's last task labels every node.  The
      tree runs when this function is called, and its results stay on the
      cluster (persisted) for the returned arrays to read; only the
      component count comes back to the calling process.
    - beyond that, rounds of large-star and small-star contraction
      (Kiveris et al., 2014) run over the forests, hashed to partitions by
      endpoint, until every component is one star centred on its smallest
      node; the number of rounds grows with the logarithm of the graph's
      size.  The rounds run when this function is called, and only a count
      of unfinished nodes comes back to the calling process after each.

    Either way the work grows with the edges, not with the number of
    partitions they come in, and no edge list travels to the calling
    process.

    Parameters
    ----------
    edges : dask.array.Array of int, shape (m, 2), or dask.dataframe.DataFrame
        One row per edge, the two node indices in ``0..n-1``, in either
        order; a DataFrame has exactly two integer columns (nullable ones
        too), and its partition lengths need not be known.  Self loops and
        repeated edges are allowed.
    n : int
        The number of nodes; nodes on no edge are components of their own.
    labelled : array_like of int, array_like of bool, or None
        The labelled nodes: their indices, or a mask with one entry per
        node; None for none.

    Returns
    -------
    ComponentArrays
        ``(component_of, has_label, node_has_label)``, dask arrays
        meaning what :func:`korlith.connected_components` gives on the same
        edges: each node's component number (components in ascending order
        of their smallest node), whether each component holds a labelled
        node, and whether each node's component does, every length known.
        After the rounds all three come from the same lazy tasks: compute
        or persist them together (``dask.compute(*found)``) to run those
        tasks once.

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
        outside ``0..n-1``, or a missing value in a DataFrame's partition
        (named by column, position and partition), is found by the task
        that reads it, and its ValueError reaches the caller.

    Examples
    --------
    Two linked pairs and a lone node, with node 2 labelled:

    >>> import dask.array as da
    >>> from korlith.distributed import connected_components
    >>> edges = da.from_array([[1, 0], [2, 3]], chunks=(1, 2))
    >>> found = connected_components(edges, 5, labelled=[2])
    >>> found.component_of.compute()
    array([0, 0, 1, 1, 2])
    >>> found.has_label.compute()
    array([False,  True, False])
    >>> found.node_has_label.compute()
    array([False, False,  True,  True, False])
    """
    import dask

    n = index(n, "n")
    if n < 0:
        raise ValueError(f"n must be 0 or more, got {n}")
    blocks = _edge_partitions(edges)
    marked = _labelled_nodes(labelled, n)
    tree = n <= _TREE_NODES
    # Many small partitions cost a task each, and a union-find over n nodes
    # each on the tree path: a task reads a few of them while every thread
    # still gets several tasks.
    threads = client_threads() or available_cpus()
    group = min(_PARTITIONS_AT_ONCE, max(1, len(blocks) // (4 * threads)))
    forests = [dask.delayed(_contract)(n, tree, i, *blocks[i:i + group])
               for i in range(0, len(blocks), group)]
    if tree:
        return _by_tree(forests, n, marked)
    return _by_rounds(forests, n, marked)

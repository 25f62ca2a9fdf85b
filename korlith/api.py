"""A friendly front to the native modules.

The extension functions take exactly what their inner loops walk: graph
objects that hand out one row per node, int32 label buffers, float64 point
arrays.  The functions here accept what a user usually has -- a SciPy sparse
matrix (or the :mod:`korlith.graphs` stand-ins), an edge array, lists or
arrays of any integer dtype -- check it, convert it, and only then call the
native code, so a mistake is reported in terms of the argument the user
passed rather than as a buffer error from deep inside a call.

Graphs that are whole arrays -- a sparse matrix, edges, korlith's own
:class:`~korlith.graphs.GraphWrapper` -- go to the array kernels of
:mod:`korlith._kernels`, which walk the arrays themselves and make no Python
object per node.  Any other object with ``to_numpy(i)`` (subclasses of
GraphWrapper included, since they may serve rows their own way) is handed to
the row-by-row functions of the graph modules, which call it once per node;
for the weak components its rows are asked for once each and gathered into
arrays.  Both give the same labels and components.

The native modules are imported inside each function: importing this module
costs NumPy and nothing else.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

from korlith._graph_paths import (
    algorithm_input,
    callback_weights,
    check_row_dtype,
    edge_array,
    gathered_rows,
    is_edge_form,
    is_foreign_column,
    is_own_wrapper,
    kernel_arrays,
    labelled_mask,
    neighbour_rows,
    refuse_graph,
    SweepCounter,
)
from korlith._validation import (
    check_length,
    check_node_count,
    check_options,
    check_row_lengths,
    count_from_labelled,
    describe,
    has_rows,
    INT32,
    int32_copy,
    is_sparse,
    node_count,
    raise_if_outside,
    raise_outside_edges,
    refine_options,
    square_csr,
    thread_count,
    to_csr,
)
from korlith.graphs import GraphWrapper

if TYPE_CHECKING:
    from collections.abc import Iterator

    import numpy.typing as npt

__all__ = ["Components", "connected_components", "propagate_labels", "refine_clusters"]


# ----------------------------------------------------------------- results


class Components:
    """Connected components of a graph, as :func:`connected_components` finds them.

    Behaves as the named tuple ``(members, has_label, component_of,
    node_has_label)``: it unpacks, indexes and compares like one.  The arrays
    are there from the start; ``members``, a Python list per component, is
    made when it is first read, so a caller who needs only the arrays never
    pays for a Python int per node.  The fields mean what the same fields of
    :class:`korlith.distributed.ComponentArrays` mean.

    Attributes
    ----------
    members : list of list of int
        One list per component, components in ascending order of their
        lowest node.  Each lists its nodes in ascending order, except under
        ``connection="rows"`` on neighbour rows, where it lists them in
        breadth-first order from its lowest node.
    has_label : numpy.ndarray of bool, shape (n_components,)
        Whether the component holds at least one labelled node.
    component_of : numpy.ndarray of int32, shape (n_nodes,)
        The number of each node's component, ``0..n_components - 1``: an
        index into ``members`` and ``has_label``, and the ``labels`` SciPy's
        ``connected_components`` gives.
    node_has_label : numpy.ndarray of bool, shape (n_nodes,)
        ``has_label[component_of]``: whether a node's component holds a
        labelled node.
    n_components : int
        The number of components (not one of the tuple's fields).
    """

    __slots__ = ("_members", "_order", "_starts", "_has_label", "_component_of",
                 "_node_has_label")
    _fields = ("members", "has_label", "component_of", "node_has_label")
    __match_args__ = ("members", "has_label", "component_of", "node_has_label")
    __hash__ = None  # type: ignore[assignment]  # holds arrays, as the tuple did

    def __init__(
        self,
        members: list[list[int]],
        has_label: npt.NDArray[np.bool_],
        component_of: npt.NDArray[np.int32],
        node_has_label: npt.NDArray[np.bool_],
    ) -> None:
        self._members: list[list[int]] | None = members
        self._order: npt.NDArray[Any] | None = None
        self._starts: npt.NDArray[Any] | None = None
        self._has_label = has_label
        self._component_of = component_of
        self._node_has_label = node_has_label

    @classmethod
    def _from_arrays(
        cls,
        order: npt.NDArray[Any] | None,
        starts: npt.NDArray[Any] | None,
        has_label: npt.NDArray[np.bool_],
        component_of: npt.NDArray[np.int32],
    ) -> Components:
        """Components whose members are ``order[starts[c]:starts[c + 1]]``;
        with no `order`, each component's nodes in ascending order."""
        found = cls.__new__(cls)
        found._members = None
        found._order, found._starts = order, starts
        found._has_label = has_label
        found._component_of = component_of
        found._node_has_label = has_label[component_of]
        return found

    @property
    def members(self) -> list[list[int]]:
        """One list of node indices per component; made at the first read."""
        if self._members is None:
            order, starts = self._order, self._starts
            if order is None or starts is None:
                # A stable sort keeps each component's nodes ascending.
                order = np.argsort(self._component_of, kind="stable")
                starts = np.zeros(self._has_label.size + 1, dtype=np.int64)
                np.cumsum(np.bincount(self._component_of, minlength=self._has_label.size),
                          out=starts[1:])
            flat = order.tolist()
            bounds = starts.tolist()
            self._members = [flat[a:b] for a, b in zip(bounds, bounds[1:])]
            self._order = self._starts = None
        return self._members

    @property
    def has_label(self) -> npt.NDArray[np.bool_]:
        """Whether each component holds a labelled node."""
        return self._has_label

    @property
    def component_of(self) -> npt.NDArray[np.int32]:
        """Each node's component, an index into ``members``."""
        return self._component_of

    @property
    def node_has_label(self) -> npt.NDArray[np.bool_]:
        """Whether each node's component holds a labelled node."""
        return self._node_has_label

    @property
    def n_components(self) -> int:
        """The number of components."""
        return int(self._has_label.size)

    def __len__(self) -> int:
        return 4

    def __iter__(self) -> Iterator[Any]:
        for name in self._fields:
            yield getattr(self, name)

    def __getitem__(self, key: Any) -> Any:
        # Only the fields asked for are read, so found[2] makes no members.
        names = self._fields[key]
        if isinstance(key, slice):
            return tuple(getattr(self, name) for name in names)
        return getattr(self, names)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, (Components, tuple)) or len(other) != 4:
            return NotImplemented
        mine, theirs = tuple(self), tuple(other)
        return mine[0] == theirs[0] and all(
            np.array_equal(a, b) for a, b in zip(mine[1:], theirs[1:]))

    def __repr__(self) -> str:
        # Counts only: a member list per component would run to pages.
        return (f"{type(self).__name__}(n_components={self.n_components}, "
                f"n_nodes={self._component_of.size}, "
                f"labelled_components={int(np.count_nonzero(self._has_label))})")

    def __getstate__(self) -> tuple[Any, ...]:
        return (self._members, self._order, self._starts, self._has_label,
                self._component_of, self._node_has_label)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        (self._members, self._order, self._starts, self._has_label,
         self._component_of, self._node_has_label) = state


# --------------------------------------------------------------- functions


@overload
def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = ...,
    *,
    max_iterations: int = ...,
    tolerance: float = ...,
    return_n_iter: Literal[False] = ...,
    return_converged: Literal[False] = ...,
) -> npt.NDArray[np.int32]: ...


@overload
def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = ...,
    *,
    max_iterations: int = ...,
    tolerance: float = ...,
    return_n_iter: Literal[True],
    return_converged: Literal[False] = ...,
) -> tuple[npt.NDArray[np.int32], int]: ...


@overload
def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = ...,
    *,
    max_iterations: int = ...,
    tolerance: float = ...,
    return_n_iter: Literal[False] = ...,
    return_converged: Literal[True],
) -> tuple[npt.NDArray[np.int32], bool]: ...


@overload
def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = ...,
    *,
    max_iterations: int = ...,
    tolerance: float = ...,
    return_n_iter: Literal[True],
    return_converged: Literal[True],
) -> tuple[npt.NDArray[np.int32], int, bool]: ...


@overload
def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = ...,
    *,
    max_iterations: int = ...,
    tolerance: float = ...,
    return_n_iter: bool = ...,
    return_converged: bool = ...,
) -> npt.NDArray[np.int32] | tuple[Any, ...]: ...


def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = None,
    *,
    max_iterations: int = 50000,
    tolerance: float = 1e-3,
    return_n_iter: bool = False,
    return_converged: bool = False,
) -> npt.NDArray[np.int32] | tuple[Any, ...]:
    """Spread class labels from labelled to unlabelled nodes of a graph.

    Sweeps over the unlabelled nodes in ascending order; each takes the label
    whose neighbours pull hardest, an edge of weight ``w`` pulling with
    ``1 / w**2`` (weights are distances: the nearer, the stronger).  Labels
    given within a sweep are seen by later nodes of the same sweep.  Stops when
    the largest change of a node's confidence falls below `tolerance`, after
    a sweep that labels no node (nothing can change after it), or after
    `max_iterations` sweeps.  Ctrl-C stops it between two sweeps.

    Parameters
    ----------
    graph : scipy.sparse matrix or GraphWrapper
        The neighbour graph.  A sparse n-by-n matrix (any format that has
        ``tocsr()``) gives row ``i``'s stored column indices as the
        neighbours of node ``i`` and its stored values as the edge weights;
        a stored zero is an edge of infinite pull.  A matrix with duplicate
        entries or unsorted column indices is read in SciPy's canonical
        form: duplicates summed, columns ascending (the caller's matrix is
        not changed).  An object with ``to_numpy(i)`` returning int64
        neighbour rows is used as it is.
    labels : array_like of int, shape (n,)
        A class label per node, -1 for unlabelled.  Any integer dtype whose
        values fit in 32 bits; copied, never modified.
    weights : scipy.sparse matrix or GraphWrapper, optional
        Edge weights, if not those of `graph`: a sparse matrix storing its
        entries at the same positions as `graph`, or an object with
        ``to_numpy(i)`` returning float32 rows aligned with the neighbour
        rows (a :class:`~korlith.graphs.GraphWrapper` may also hold float64
        weights).  When omitted, a sparse `graph` supplies its own values and
        a graph object gets weight 1.0 on every edge.  Weights are distances:
        NaN, negative and complex ones are refused.  A weight row must be as
        long as its neighbour row; this is checked for GraphWrappers, while
        other objects' extra weights are ignored.
    max_iterations : int, default 50000
        Largest number of sweeps, below 2**64; 0 returns the labels unchanged.
    tolerance : float, default 1e-3
        Convergence threshold on the largest confidence change of a sweep;
        0 or more.
    return_n_iter : bool, default False
        Also return the number of sweeps run.
    return_converged : bool, default False
        Also return whether the sweeps stopped by themselves, rather than
        being cut short by `max_iterations`.

    Returns
    -------
    labels : numpy.ndarray of int32, shape (n,)
        The labels after propagation, in a new array.  Nodes that no label
        reached (for instance in a component without labelled nodes) keep -1.
    n_iter : int
        Only with `return_n_iter`: the sweeps run.  When `graph` and
        `weights` are whole arrays (a sparse matrix or a GraphWrapper, not a
        subclass) every sweep counts, the last one included.  On other graph
        objects the sweeps are counted from the rows the objects are asked
        for: a last sweep that finds every node labelled asks for none and is
        not counted.
    converged : bool
        Only with `return_converged`, after `n_iter` when both are asked
        for: True when the sweeps stopped by themselves (the tolerance was
        met, or a sweep labelled no node), False when `max_iterations` ended
        them (always so for ``max_iterations=0``).  On graph objects other
        than whole arrays, a run that settles in its very last allowed sweep
        cannot be told from one cut short there, and counts as cut short.

    Raises
    ------
    TypeError
        `graph` or `weights` is of an unsupported type or dtype, or `labels`
        does not hold integers.
    ValueError
        Shapes disagree, a sparse matrix is not square or holds a neighbour
        index outside ``0..n-1``, a label does not fit in 32 bits, a weight
        is NaN, negative or complex, or an option is out of range.

    Notes
    -----
    float64 weights are used at full precision on the array path (1e-50 and
    1e-60 pull differently), and so are weights of any other real dtype,
    taken as float64; float32 weights give exactly the labels of
    ``weighted_label_propagation`` on the same rows.  The row-by-row path
    takes float32 weight rows only.

    Examples
    --------
    A path 0 - 1 - 2 - 3 whose node 2 lies nearer to 3 than to 1:

    >>> import numpy as np
    >>> from scipy.sparse import csr_array
    >>> from korlith.api import propagate_labels
    >>> rows = [0, 1, 1, 2, 2, 3]
    >>> cols = [1, 0, 2, 1, 3, 2]
    >>> dist = [1.0, 1.0, 1.0, 1.0, 0.5, 0.5]
    >>> graph = csr_array((dist, (rows, cols)), shape=(4, 4))
    >>> labels = np.array([7, -1, -1, 2])
    >>> propagate_labels(graph, labels)
    array([7, 7, 2, 2], dtype=int32)
    >>> labels  # the caller's array is left as it was
    array([ 7, -1, -1,  2])

    Both free nodes are labelled in the first sweep; the second labels
    nothing and ends the run:

    >>> propagate_labels(graph, labels, return_n_iter=True)
    (array([7, 7, 2, 2], dtype=int32), 2)

    One sweep is not enough to know that nothing more would change:

    >>> propagate_labels(graph, labels, max_iterations=1, return_converged=True)
    (array([7, 7, 2, 2], dtype=int32), False)
    """
    arrays = kernel_arrays(graph, weights)
    if arrays is not None:
        indptr, indices, edge_weights, n = arrays
        buffer = int32_copy(labels, "labels")
        check_length("labels", buffer.size, n, "node of graph")
        max_iterations, tolerance = check_options(max_iterations, tolerance)
        from korlith._kernels import csr_propagate

        try:
            n_iter, converged = csr_propagate(indptr, indices, edge_weights, buffer,
                                              max_iterations=max_iterations,
                                              tolerance=tolerance)
        except ValueError:
            raise_if_outside(indptr, indices, n)
            raise
        return _with_extras(buffer, int(n_iter), bool(converged), return_n_iter,
                            return_converged)

    from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
        weighted_label_propagation,
    )

    connections = neighbour_rows(graph, weights)
    count = node_count(graph)
    buffer = int32_copy(labels, "labels")
    check_length("labels", buffer.size, count, "node of graph")
    if count is None:
        count = buffer.size
    rows = callback_weights(weights, connections, count)
    if has_rows(weights) and not is_sparse(weights):
        weight_count = node_count(weights)
        if weight_count is not None:
            check_length("weights", weight_count, count, "node of graph")
    if isinstance(connections, GraphWrapper) and isinstance(rows, GraphWrapper):
        check_row_lengths(connections.indptr, rows.indptr)
    max_iterations, tolerance = check_options(max_iterations, tolerance)
    if not (return_n_iter or return_converged):
        result: npt.NDArray[np.int32] = weighted_label_propagation(
            connections, rows, buffer, max_iterations, tolerance
        )
        return result
    # Unit weights keep asking the graph itself, so each row request is
    # counted once.
    counter = SweepCounter(connections)
    result = weighted_label_propagation(counter, rows, buffer, max_iterations, tolerance)
    # Fewer sweeps than allowed can only mean that they stopped by themselves.
    return _with_extras(result, counter.sweeps, counter.sweeps < max_iterations,
                        return_n_iter, return_converged)


def _with_extras(
    labels: npt.NDArray[np.int32], n_iter: int, converged: bool, return_n_iter: bool,
    return_converged: bool,
) -> npt.NDArray[np.int32] | tuple[Any, ...]:
    """`labels`, followed by what the caller asked for, in signature order."""
    extras = (n_iter,) * return_n_iter + (converged,) * return_converged
    return (labels, *extras) if extras else labels


def connected_components(
    graph: Any,
    labelled: Any = None,
    *,
    n: int | None = None,
    connection: str = "weak",
    n_jobs: int | None = None,
) -> Components:
    """Split a graph into connected components and flag those holding a label.

    Every stored entry or edge links its two nodes whichever way it points,
    as ``scipy.sparse.csgraph.connected_components(graph, connection="weak")``
    reads a sparse matrix: the components of a directed graph (for instance
    :func:`~sklearn.neighbors.kneighbors_graph`'s) are its weak components,
    and the partition is SciPy's for every input.

    Parameters
    ----------
    graph : sparse matrix, array of edges, or GraphWrapper
        The graph, in one of these forms:

        - a sparse n-by-n matrix (any format with ``tocsr()``) whose stored
          entry ``(i, j)`` links node ``i`` and node ``j``; values, repeats
          and the order of column indices do not matter;
        - edges, one ``(u, v)`` pair of node ids per edge, self-loops and
          repeats allowed: an integer array of shape (m, 2), a list of
          pairs, a pandas DataFrame or a pyarrow Table of two integer
          columns, or a pyarrow array of fixed-size lists of 2;
        - an object with ``to_numpy(i)`` returning int64 neighbour rows and
          ``len()`` giving the node count.

        A missing value (NaN, None, a null) is refused with its column and
        position.
    labelled : array_like of int, array_like of bool, AlgorithmInput or None
        Which nodes are labelled: their indices; or a boolean mask with one
        entry per node; or an :class:`~korlith.graphs.AlgorithmInput`, used
        as it is; or None for none.
    n : int, optional
        The node count, at most 2**31 - 1.  Needed only for edges whose last
        nodes have none, or a graph object without ``len()``; otherwise it
        must agree with `graph`.  For edges it defaults to the node count a
        mask or AlgorithmInput in `labelled` gives, else to the largest id in
        `graph` plus one.
    connection : {"weak", "rows"}, default "weak"
        ``"weak"`` links both ends of every entry, as above.  ``"rows"``
        follows each neighbour row as given, breadth-first, as the module
        ``find_connected_components`` does: a component is then what its
        lowest node reaches that no earlier component took, which equals the
        weak split only when the rows are symmetric.  Edges link both ways
        under either.
    n_jobs : int, optional
        Threads, as scikit-learn counts them (None is 1, -1 every
        processor), for edges and for a sparse matrix or GraphWrapper under
        ``"weak"``; the result does not depend on it.  The other cases run
        on one thread.

    Returns
    -------
    Components
        ``(members, has_label, component_of, node_has_label)``; see
        :class:`Components`.  Components are numbered in ascending order of
        their lowest node, and each lists its nodes in ascending order;
        under ``connection="rows"`` on neighbour rows, each lists them in
        breadth-first order from its lowest node.

    Raises
    ------
    TypeError
        `graph` is of none of the forms above or holds no integers, or
        `labelled` holds neither integers nor booleans.
    ValueError
        The sparse matrix is not square or its ``indptr`` is malformed, a
        neighbour or labelled index lies outside ``0..n-1``, edges are not
        pairs, a value is missing, a mask has the wrong length, or
        `connection` is neither ``"weak"`` nor ``"rows"``.

    Examples
    --------
    Two linked pairs and a lone node, with node 2 labelled:

    >>> from scipy.sparse import csr_array
    >>> from korlith.api import connected_components
    >>> graph = csr_array(([1, 1, 1, 1], ([0, 1, 2, 3], [1, 0, 3, 2])), shape=(5, 5))
    >>> found = connected_components(graph, [2])
    >>> found
    Components(n_components=3, n_nodes=5, labelled_components=1)
    >>> found.members
    [[0, 1], [2, 3], [4]]
    >>> found.has_label
    array([False,  True, False])
    >>> found.component_of
    array([0, 0, 1, 1, 2], dtype=int32)

    One direction of each link is enough; following the rows as given, node
    1 reaches nothing and node 3 only itself:

    >>> one_way = csr_array(([1, 1], ([0, 3], [1, 2])), shape=(5, 5))
    >>> connected_components(one_way).members
    [[0, 1], [2, 3], [4]]
    >>> connected_components(one_way, connection="rows").members
    [[0, 1], [2], [3], [4]]

    The same graph as edges; node 4 has no edge, so `n` names it:

    >>> connected_components([(0, 1), (3, 2)], [2], n=5).members
    [[0, 1], [2, 3], [4]]
    """
    if connection not in ("weak", "rows"):
        raise ValueError(f'connection must be "weak" or "rows", got {connection!r}')
    threads = thread_count(n_jobs)
    n = check_node_count(n)
    if is_edge_form(graph):
        return _edge_components(edge_array(graph), labelled, n, threads)
    weak = connection == "weak"
    source = ""
    if is_sparse(graph):
        if weak:
            csr = square_csr(graph, "graph")
        else:
            csr, _changed = to_csr(graph, "graph")
        indptr, indices, count = csr.indptr, csr.indices, csr.shape[0]
    elif is_own_wrapper(graph):
        check_row_dtype(graph, "graph", (np.int32, np.int64))
        indptr, indices, count = graph.indptr, graph.data, len(graph)
    elif has_rows(graph) and not is_foreign_column(graph):
        if not weak:
            return _components_by_rows(graph, labelled, n)
        count, source = _rows_count(graph, labelled, n)
        indptr, indices = gathered_rows(graph, count)
    else:
        refuse_graph(graph)

    if n is not None and n != count:
        raise ValueError(f"n must equal the node count of graph ({count}), got {n}")
    mask = labelled_mask(labelled, count)
    from korlith._kernels import csr_components, csr_weak_components

    try:
        if weak:
            component_of, has_label = csr_weak_components(indptr, indices, mask,
                                                          n_jobs=threads)
            return Components._from_arrays(None, None, has_label, component_of)
        component_of, order, starts, has_label = csr_components(indptr, indices, mask)
    except ValueError:
        if is_sparse(graph):
            # The weak path leaves the ids to the kernel; the full check
            # words the error as every other sparse path does.
            to_csr(graph, "graph")
        else:
            raise_if_outside(indptr, indices, count, source)
        raise
    return Components._from_arrays(order, starts, has_label, component_of)


def _rows_count(graph: Any, labelled: Any, n: int | None) -> tuple[int, str]:
    """The node count of a graph object: its len(), else `n`, else what
    `labelled` gives; and, in that last case, where it came from, for the
    error an id outside the nodes gets."""
    count = node_count(graph)
    if n is not None and count is not None and n != count:
        raise ValueError(f"n must equal the node count of graph ({count}), got {n}")
    if count is None:
        count = n
    if count is not None:
        return count, ""
    return algorithm_input(labelled, None).n, _count_source(labelled)


def _count_source(labelled: Any) -> str:
    if all(hasattr(labelled, a) for a in ("n", "labeled_indices", "labeled_count")):
        return " (n is labelled.n)"
    return " (n is the length of the mask labelled)"


def _components_by_rows(graph: Any, labelled: Any, n: int | None) -> Components:
    from korlith.algorithms.src.linkgraph.binaries.graph_components import (
        find_connected_components,
    )

    connections = neighbour_rows(graph)
    count = node_count(graph)
    if n is not None and count is not None and n != count:
        raise ValueError(f"n must equal the node count of graph ({count}), got {n}")
    if count is None:
        count = n
    inputs = algorithm_input(labelled, count)
    if count is None:
        count = inputs.n
    components, flags = find_connected_components(inputs, connections)

    members = [nodes for nodes, _flag in components]
    has_label = np.fromiter((flag for _nodes, flag in components), dtype=np.bool_,
                            count=len(components))
    sizes = np.fromiter((len(nodes) for nodes in members), dtype=np.intp, count=len(members))
    component_of = np.empty(count, dtype=np.int32)
    order = np.fromiter((v for nodes in members for v in nodes), dtype=np.intp, count=count)
    component_of[order] = np.repeat(np.arange(len(members), dtype=np.int32), sizes)
    return Components(members, has_label, component_of, flags.view(np.bool_))


def _edge_components(edges: Any, labelled: Any, n: int | None, threads: int) -> Components:
    if edges.ndim != 2 or edges.shape[1] != 2:
        raise ValueError(f"graph as an edge array must have shape (m, 2), got {describe(edges)}")
    if edges.dtype.kind not in "iu":
        raise TypeError(f"graph as an edge array must hold integer node ids, "
                        f"got {describe(edges)}")
    source = ""
    if n is None:
        n = count_from_labelled(labelled)
        if n is not None:
            source = _count_source(labelled)
    if n is None:
        top = int(edges.max()) if edges.size else -1
        if top >= INT32.max:
            raise ValueError(f"graph holds the node index {top}, outside 0..{INT32.max - 1}; "
                             f"a graph has at most {INT32.max} nodes")
        n = top + 1
    if edges.dtype not in (np.int32, np.int64):
        if edges.dtype == np.uint64 and edges.size and edges.max() >= n:
            raise_outside_edges(edges, n, source)
        edges = edges.astype(np.int64)
    edges = np.ascontiguousarray(edges)
    from korlith._kernels import edge_components

    try:
        roots = edge_components(edges, n, n_jobs=threads)
    except ValueError:
        raise_outside_edges(edges, n, source)
        raise
    # A component is numbered by the rank of its lowest node, its root.
    is_root = roots == np.arange(n, dtype=roots.dtype)
    rank = np.cumsum(is_root, dtype=np.int32)
    rank -= 1
    component_of = rank[roots]
    has_label = np.zeros(int(rank[-1]) + 1 if n else 0, dtype=np.bool_)
    mask = labelled_mask(labelled, n)
    if mask is not None:
        has_label[component_of[mask]] = True
    return Components._from_arrays(None, None, has_label, component_of)


def refine_clusters(
    points: Any,
    labels: Any,
    *,
    metric: str = "minkowski",
    p: int = 2,
    threshold: int = -1,
) -> npt.NDArray[np.int32]:
    """Tidy the labels of a density clustering: merge low labels, absorb noise.

    First every cluster whose label is below `threshold` joins the cluster
    (labelled `threshold` or more) with the nearest centroid.  Then every
    noise point (label -1) takes the label of the nearest centroid.  With the
    default `threshold` only the second step changes anything.  On equal
    distances the smaller label wins.  Relabel clusters by size, smallest
    first, and a `threshold` of k merges the k smallest clusters away
    (:class:`korlith.ClusterRefiner` does that with ``min_cluster_size``).

    The labels do not depend on the scale of the points: where distances of
    the Minkowski family ("minkowski", "euclidean", "manhattan",
    "chebyshev" and their aliases) could overflow to infinity, the points
    are measured scaled down by a power of two, which is exact and keeps
    the order of the distances.  Where every distance is still infinite (or
    NaN), the first cluster wins, as on equal distances.

    Parameters
    ----------
    points : array_like of real, shape (n, d)
        The clustered points; converted to a C-contiguous float64 array.
        Must be finite.
    labels : array_like of int, shape (n,)
        The clustering's labels, -1 for noise.  Any integer dtype whose values
        fit in 32 bits; never modified.
    metric : str, default "minkowski"
        A metric name that :class:`sklearn.metrics.DistanceMetric` knows.
    p : int, default 2
        Order of the Minkowski metric (2 is Euclidean, 1 Manhattan); ignored
        by other metrics.
    threshold : int, default -1
        Clusters with a label below it are merged into the others; it may
        not lie above every cluster's label.

    Returns
    -------
    numpy.ndarray of int32, shape (n,)
        The refined labels, in a new array.

    Raises
    ------
    TypeError
        `points` is sparse or not real-valued, `labels` does not hold integers, or
        `metric`, `p` or `threshold` has the wrong type.
    ValueError
        `threshold` lies above every cluster's label, so that no cluster
        would remain;
        `points` is not 2-D or not finite, the lengths disagree, or a value
        does not fit in 32 bits; scikit-learn's own ValueError for a metric
        name it does not know.

    Examples
    --------
    Two clusters and two noise points (-1), each joining the nearer cluster:

    >>> import numpy as np
    >>> from korlith.api import refine_clusters
    >>> points = np.array([[0, 0], [0, 1], [10, 0], [10, 1], [1, 0], [9, 0.5]])
    >>> refine_clusters(points, [0, 0, 1, 1, -1, -1])
    array([0, 0, 1, 1, 0, 1], dtype=int32)

    With `threshold` 1 the one-point cluster 0 is merged into the cluster
    with the nearest centroid:

    >>> refine_clusters(points, [1, 1, 2, 2, 0, -1], threshold=1)
    array([1, 1, 2, 2, 1, 2], dtype=int32)
    """
    from korlith._refinement import refine

    if is_sparse(points):
        raise TypeError(f"points must be a dense array, got the sparse {type(points).__name__}: "
                        "call its toarray() first")
    coords = np.asarray(points)
    if coords.ndim != 2:
        raise ValueError(f"points must be 2-D (one row per point), got {describe(coords)}")
    if coords.dtype.kind not in "iuf":
        raise TypeError(f"points must hold real numbers, got {describe(coords)}")
    # The module asks for a writable buffer even though it only reads, so a
    # read-only input is copied rather than refused.
    if coords.dtype != np.float64 or not coords.flags.c_contiguous or not coords.flags.writeable:
        coords = np.array(coords, dtype=np.float64, order="C", copy=True)
    if not np.isfinite(coords).all():
        raise ValueError("points must be finite, got NaN or infinity")
    if coords.shape[0] and coords.shape[1] == 0:
        raise ValueError(f"points must have at least one column, got {describe(coords)}")
    if coords.shape[0] > INT32.max:
        raise ValueError(f"points may hold at most {INT32.max} rows, got {coords.shape[0]}")
    labels_in = int32_copy(labels, "labels")
    check_length("labels", labels_in.size, coords.shape[0], "row of points")
    metric, p, threshold = refine_options(metric, p, threshold)
    return refine(coords, labels_in, metric, p, threshold)

"""A friendly front to the native modules.

The extension functions take exactly what their inner loops walk: graph
objects that hand out one row per node, int32 label buffers, float64 point
arrays.  The functions here accept what a user usually has -- a SciPy sparse
matrix (or the :mod:`korlith.graphs` stand-ins), lists or arrays of any
integer dtype -- check it, convert it, and only then call the module, so a
mistake is reported in terms of the argument the user passed rather than as a
buffer error from deep inside a call.

The extension modules are imported inside each function: importing this
module costs NumPy and nothing else.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple, Protocol

import numpy as np

from korlith._validation import INT32, describe, first_outside_int32, index, refine_options
from korlith.graphs import AlgorithmInput, GraphWrapper

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["Components", "connected_components", "propagate_labels", "refine_clusters"]

class _Rows(Protocol):
    def to_numpy(self, i: int, /) -> Any: ...


class Components(NamedTuple):
    """Connected components of a graph, as :func:`connected_components` finds them.

    Attributes
    ----------
    members : list of list of int
        One list per component, in the order found: a component starts at the
        lowest node no earlier component took and lists its nodes in
        breadth-first order from there.
    has_label : numpy.ndarray of bool, shape (n_components,)
        Whether the component holds at least one labelled node.
    component_of : numpy.ndarray of int32, shape (n_nodes,)
        Index into ``members`` of each node's component.
    node_has_label : numpy.ndarray of bool, shape (n_nodes,)
        ``has_label[component_of]``: whether a node can be reached from a
        labelled one.
    """

    members: list[list[int]]
    has_label: npt.NDArray[np.bool_]
    component_of: npt.NDArray[np.int32]
    node_has_label: npt.NDArray[np.bool_]


# ---------------------------------------------------------------- checking


def _is_sparse(obj: Any) -> bool:
    # Duck-typed so that SciPy is never imported here: any sparse matrix or
    # array (and anything else that converts itself to CSR) qualifies.
    return hasattr(obj, "tocsr") and hasattr(obj, "shape")


def _has_rows(obj: Any) -> bool:
    return callable(getattr(obj, "to_numpy", None))


def _to_csr(matrix: Any, name: str) -> Any:
    shape = tuple(matrix.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{name} must be a square n-by-n sparse matrix, got shape {shape}")
    csr = matrix.tocsr()
    n = shape[0]
    indices = np.asarray(csr.indices)
    if indices.size and (indices.min() < 0 or indices.max() >= n):
        bad = indices[(indices < 0) | (indices >= n)][0]
        raise ValueError(f"{name} holds the neighbour index {bad}, outside 0..{n - 1}")
    return csr


def _node_count(obj: Any) -> int | None:
    if _is_sparse(obj):
        return int(obj.shape[0])
    try:
        return len(obj)
    except TypeError:
        return None


def _int_array(values: Any, name: str) -> npt.NDArray[Any]:
    """`values` as a 1-D integer array (not yet copied), with clear errors."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got {describe(array)}")
    if array.dtype.kind not in "iu":
        if array.size == 0 and array.dtype.kind == "f":
            # np.asarray([]) is float64; an empty list is still a valid
            # empty label vector.
            return array.astype(np.int64)
        raise TypeError(f"{name} must hold integers, got {describe(array)}")
    return array


def _int32_copy(values: Any, name: str) -> npt.NDArray[np.int32]:
    array = _int_array(values, name)
    bad = first_outside_int32(array)
    if bad is not None:
        raise ValueError(f"{name} holds {bad}, outside the 32-bit label range")
    # Always a fresh buffer: the native code writes into what it is given,
    # and the caller's array must come back untouched.
    return np.array(array, dtype=np.int32, order="C", copy=True)


def _check_length(name: str, length: int, n: int | None, per: str) -> None:
    if n is not None and length != n:
        raise ValueError(f"{name} must have one entry per {per} ({n}), got shape ({length},)")


def _neighbour_rows(graph: Any, name: str = "graph") -> tuple[Any, Any]:
    """(rows object, CSR matrix or None) for a sparse matrix or a rows object."""
    if _is_sparse(graph):
        csr = _to_csr(graph, name)
        return GraphWrapper(csr.indptr, np.asarray(csr.indices, dtype=np.int64)), csr
    if _has_rows(graph):
        return graph, None
    raise TypeError(
        f"{name} must be a SciPy sparse matrix or an object with a to_numpy(i) "
        f"method, got {describe(graph)}"
    )


class _UnitWeights:
    """Weight rows of 1.0 matching the neighbour rows of a graph object."""

    __slots__ = ("_graph",)

    def __init__(self, graph: _Rows) -> None:
        self._graph = graph

    def to_numpy(self, i: int) -> npt.NDArray[np.float32]:
        return np.ones(len(self._graph.to_numpy(i)), dtype=np.float32)


def _weight_rows(weights: Any, graph: Any, csr: Any, n: int | None) -> Any:
    if weights is None:
        if csr is not None:
            return GraphWrapper(csr.indptr, np.asarray(csr.data, dtype=np.float32))
        return _UnitWeights(graph)
    if _is_sparse(weights):
        wcsr = _to_csr(weights, "weights")
        if n is not None and wcsr.shape[0] != n:
            raise ValueError(f"weights must be {n}-by-{n} like graph, got shape {wcsr.shape}")
        if csr is not None and not (
            np.array_equal(wcsr.indptr, csr.indptr) and np.array_equal(wcsr.indices, csr.indices)
        ):
            raise ValueError(
                "weights must store its entries at the same positions as graph "
                f"(graph has {csr.nnz} stored entries, weights {wcsr.nnz})"
            )
        return GraphWrapper(wcsr.indptr, np.asarray(wcsr.data, dtype=np.float32))
    if _has_rows(weights):
        return weights
    raise TypeError(
        "weights must be None, a SciPy sparse matrix or an object with a "
        f"to_numpy(i) method, got {describe(weights)}"
    )


# --------------------------------------------------------------- functions


def propagate_labels(
    graph: Any,
    labels: Any,
    weights: Any = None,
    *,
    max_iterations: int = 50000,
    tolerance: float = 1e-3,
) -> npt.NDArray[np.int32]:
    """Spread class labels from labelled to unlabelled nodes of a graph.

    Sweeps over the unlabelled nodes in ascending order; each takes the label
    whose neighbours pull hardest, an edge of weight ``w`` pulling with
    ``1 / w**2`` (weights are distances: the nearer, the stronger).  Labels
    given within a sweep are seen by later nodes of the same sweep.  Stops when
    the largest change of a node's confidence falls below `tolerance`, or
    after `max_iterations` sweeps.

    Parameters
    ----------
    graph : scipy.sparse matrix or GraphWrapper
        The neighbour graph.  A sparse n-by-n matrix (any format that has
        ``tocsr()``) gives row ``i``'s stored column indices as the
        neighbours of node ``i`` and its stored values as the edge weights;
        a stored zero is an edge of infinite pull.  An object with
        ``to_numpy(i)`` returning int64 neighbour rows is used as it is.
    labels : array_like of int, shape (n,)
        A class label per node, -1 for unlabelled.  Any integer dtype whose
        values fit in 32 bits; copied, never modified.
    weights : scipy.sparse matrix or GraphWrapper, optional
        Edge weights, if not those of `graph`: a sparse matrix storing its
        entries at the same positions as `graph`, or an object with
        ``to_numpy(i)`` returning float32 rows aligned with the neighbour
        rows.  When omitted, a sparse `graph` supplies its own values and a
        graph object gets weight 1.0 on every edge.
    max_iterations : int, default 50000
        Largest number of sweeps; 0 returns the labels unchanged.
    tolerance : float, default 1e-3
        Convergence threshold on the largest confidence change of a sweep.

    Returns
    -------
    numpy.ndarray of int32, shape (n,)
        The labels after propagation, in a new array.  Nodes that no label
        reached (for instance in a component without labelled nodes) keep -1.

    Raises
    ------
    TypeError
        `graph` or `weights` is of an unsupported type, or `labels` does not
        hold integers.
    ValueError
        Shapes disagree, a sparse matrix is not square or holds a neighbour
        index outside ``0..n-1``, or a label does not fit in 32 bits.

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
    """
    from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
        weighted_label_propagation,
    )

    connections, csr = _neighbour_rows(graph)
    n = _node_count(graph)
    buffer = _int32_copy(labels, "labels")
    _check_length("labels", buffer.size, n, "node of graph")
    if n is None:
        n = buffer.size
    rows = _weight_rows(weights, connections, csr, n)
    if _has_rows(weights) and not _is_sparse(weights):
        weight_count = _node_count(weights)
        if weight_count is not None:
            _check_length("weights", weight_count, n, "node of graph")
    max_iterations = index(max_iterations, "max_iterations")
    if max_iterations < 0:
        raise ValueError(f"max_iterations must be 0 or more, got {max_iterations}")
    try:
        tolerance = float(tolerance)
    except (TypeError, ValueError):
        raise TypeError(f"tolerance must be a real number, got {describe(tolerance)}") from None
    result: npt.NDArray[np.int32] = weighted_label_propagation(
        connections, rows, buffer, max_iterations, tolerance
    )
    return result


def connected_components(graph: Any, labelled: Any) -> Components:
    """Split a graph into connected components and flag those holding a label.

    Parameters
    ----------
    graph : scipy.sparse matrix or GraphWrapper
        The neighbour graph: a sparse n-by-n matrix whose row ``i`` stores
        the neighbours of node ``i`` as column indices (values are ignored),
        or an object with ``to_numpy(i)`` returning int64 neighbour rows and
        ``len()`` giving the node count.  Rows are followed as given: for a
        true connected-component split they should be symmetric.
    labelled : array_like of int, array_like of bool, AlgorithmInput or None
        Which nodes are labelled: their indices; or a boolean mask with one
        entry per node; or an :class:`~korlith.graphs.AlgorithmInput`, used
        as it is; or None for none.

    Returns
    -------
    Components
        ``(members, has_label, component_of, node_has_label)``; see
        :class:`Components`.

    Raises
    ------
    TypeError
        `graph` is of an unsupported type or `labelled` holds neither
        integers nor booleans.
    ValueError
        The sparse matrix is not square or points outside ``0..n-1``, a
        labelled index lies outside ``0..n-1``, or a mask has the wrong
        length.

    Examples
    --------
    Two linked pairs and a lone node, with node 2 labelled:

    >>> from scipy.sparse import csr_array
    >>> from korlith.api import connected_components
    >>> graph = csr_array(([1, 1, 1, 1], ([0, 1, 2, 3], [1, 0, 3, 2])), shape=(5, 5))
    >>> found = connected_components(graph, [2])
    >>> found.members
    [[0, 1], [2, 3], [4]]
    >>> found.has_label
    array([False,  True, False])
    >>> found.component_of
    array([0, 0, 1, 1, 2], dtype=int32)
    """
    from korlith.algorithms.src.linkgraph.binaries.graph_components import (
        find_connected_components,
    )

    connections, _csr = _neighbour_rows(graph)
    n = _node_count(graph)
    inputs = _algorithm_input(labelled, n)
    if n is None:
        n = inputs.n
    components, flags = find_connected_components(inputs, connections)

    members = [nodes for nodes, _flag in components]
    has_label = np.fromiter((flag for _nodes, flag in components), dtype=np.bool_,
                            count=len(components))
    sizes = np.fromiter((len(nodes) for nodes in members), dtype=np.intp, count=len(members))
    component_of = np.empty(n, dtype=np.int32)
    order = np.fromiter((v for nodes in members for v in nodes), dtype=np.intp, count=n)
    component_of[order] = np.repeat(np.arange(len(members), dtype=np.int32), sizes)
    return Components(members, has_label, component_of, flags.view(np.bool_))


def _algorithm_input(labelled: Any, n: int | None) -> Any:
    if labelled is not None and all(
        hasattr(labelled, a) for a in ("n", "labeled_indices", "labeled_count")
    ):
        if n is not None and labelled.n != n:
            raise ValueError(f"labelled.n must equal the node count of graph ({n}), "
                             f"got {labelled.n}")
        return labelled
    if labelled is None:
        if n is None:
            raise TypeError("graph has no len(), so the node count is unknown: "
                            "pass labelled as a boolean mask or an AlgorithmInput")
        return AlgorithmInput(n, None)
    array = np.asarray(labelled)
    if array.ndim != 1:
        raise ValueError(f"labelled must be 1-D, got {describe(array)}")
    if array.dtype == np.bool_:
        _check_length("labelled", array.size, n, "node of graph")
        return AlgorithmInput(array.size, np.flatnonzero(array))
    if array.size == 0 and array.dtype.kind == "f":
        array = array.astype(np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"labelled must hold node indices or booleans, got {describe(array)}")
    if n is None:
        raise TypeError("graph has no len(), so the node count is unknown: "
                        "pass labelled as a boolean mask or an AlgorithmInput")
    if array.size and (array.min() < 0 or array.max() >= n):
        bad = array[(array < 0) | (array >= n)][0]
        raise ValueError(f"labelled holds the node index {bad}, outside 0..{n - 1}")
    return AlgorithmInput(n, array)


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
    (labelled `threshold` or more) with the nearest centroid, or becomes noise
    if there is none.  Then every noise point (label -1) takes the label of
    the nearest centroid.  With the default `threshold` only the second step
    changes anything.  Relabel clusters by size, smallest first, and a
    `threshold` of k merges the k smallest clusters away.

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
        Clusters with a label below it are merged into the others.

    Returns
    -------
    numpy.ndarray of int32, shape (n,)
        The refined labels, in a new array.

    Raises
    ------
    TypeError
        `points` is not real-valued, `labels` does not hold integers, or
        `metric`, `p` or `threshold` has the wrong type.
    ValueError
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
    from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine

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
    labels_in = _int32_copy(labels, "labels")
    _check_length("labels", labels_in.size, coords.shape[0], "row of points")
    metric, p, threshold = refine_options(metric, p, threshold)
    result: npt.NDArray[np.int32] = cluster_refine(coords, labels_in, metric, p, threshold)
    return result

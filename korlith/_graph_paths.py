"""The two native paths a graph can take, and what each is handed.

Graphs that are whole arrays (a sparse matrix, korlith's own
:class:`~korlith.graphs.GraphWrapper`) go to the array kernels, which walk
the arrays themselves; any other object with ``to_numpy(i)`` is handed to
the row-by-row extension functions, which call it once per node.  Each
helper here turns the user's graph, weights or labelled nodes into what one
of the two paths takes.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from korlith._validation import (
    INT32,
    check_length,
    check_row_lengths,
    checked_weights,
    describe,
    has_rows,
    index,
    int_array,
    is_sparse,
    refuse_rows_for_changed,
    to_csr,
)
from korlith.graphs import AlgorithmInput, GraphWrapper

if TYPE_CHECKING:
    import numpy.typing as npt


class Rows(Protocol):
    def to_numpy(self, i: int, /) -> Any: ...


def is_own_wrapper(obj: Any) -> bool:
    # The exact type only: a subclass may serve rows its own way, so only
    # its to_numpy is trusted to say what the rows are.
    return type(obj) is GraphWrapper


def check_row_dtype(rows: Any, name: str, allowed: tuple[type, ...]) -> None:
    """A GraphWrapper's dtype, checked before any native code binds a row."""
    if isinstance(rows, GraphWrapper) and rows.dtype not in allowed:
        wanted = " or ".join(np.dtype(t).name for t in allowed)
        raise TypeError(f"{name} must be a GraphWrapper of {wanted} rows, "
                        f"got one of {rows.dtype}")


def neighbour_rows(graph: Any, weights: Any = None, name: str = "graph") -> Any:
    """A row object for the callback path: `graph` itself, or a wrapper of a
    sparse matrix's canonical CSR."""
    if is_sparse(graph):
        csr, changed = to_csr(graph, name)
        if changed and weights is not None and not is_sparse(weights):
            refuse_rows_for_changed(name)
        return GraphWrapper(csr.indptr, np.asarray(csr.indices, dtype=np.int64))
    if has_rows(graph):
        check_row_dtype(graph, name, (np.int64,))
        return graph
    raise TypeError(
        f"{name} must be a SciPy sparse matrix or an object with a to_numpy(i) "
        f"method, got {describe(graph)}"
    )


class UnitWeights:
    """Weight rows of 1.0 matching the neighbour rows of a graph object."""

    __slots__ = ("_graph",)

    def __init__(self, graph: Rows) -> None:
        self._graph = graph

    def to_numpy(self, i: int) -> npt.NDArray[np.float32]:
        return np.ones(len(self._graph.to_numpy(i)), dtype=np.float32)


class SweepCounter:
    """Passes row requests on and counts the sweeps they come in.

    A sweep asks for the rows of the nodes still unlabelled, in ascending
    order, and each later sweep asks again for some of those, so a request
    for a node no higher than the last one asked for begins a new sweep.
    """

    __slots__ = ("_rows", "_last", "sweeps")

    def __init__(self, rows: Rows) -> None:
        self._rows = rows
        self._last = INT32.max + 1
        self.sweeps = 0

    def to_numpy(self, i: int) -> Any:
        if i <= self._last:
            self.sweeps += 1
        self._last = i
        return self._rows.to_numpy(i)


def callback_weights(weights: Any, graph: Any, n: int | None) -> Any:
    if weights is None:
        return UnitWeights(graph)
    if is_sparse(weights):
        wcsr, _changed = to_csr(weights, "weights")
        if n is not None and wcsr.shape[0] != n:
            raise ValueError(f"weights must be {n}-by-{n} like graph, got shape {wcsr.shape}")
        data = checked_weights(wcsr.data, "weights", int(wcsr.indptr[-1]))
        return GraphWrapper(wcsr.indptr[: wcsr.shape[0] + 1], data.astype(np.float32))
    if has_rows(weights):
        check_row_dtype(weights, "weights", (np.float32,))
        if isinstance(weights, GraphWrapper):
            checked_weights(weights.data, "weights", weights.data.size)
        return weights
    raise TypeError(
        "weights must be None, a SciPy sparse matrix or an object with a "
        f"to_numpy(i) method, got {describe(weights)}"
    )


def kernel_arrays(graph: Any, weights: Any) -> tuple[Any, Any, Any, int] | None:
    """(indptr, indices, weights, n) when both graph and weights are whole
    arrays, else None: the callback path then takes them."""
    if weights is not None and not (is_sparse(weights) or is_own_wrapper(weights)):
        return None
    if is_sparse(graph):
        csr, changed = to_csr(graph, "graph")
        indptr, indices, n = csr.indptr, csr.indices, csr.shape[0]
        if weights is None:
            return indptr, indices, checked_weights(csr.data, "graph", int(indptr[-1])), n
        if changed and not is_sparse(weights):
            refuse_rows_for_changed("graph")
    elif is_own_wrapper(graph):
        check_row_dtype(graph, "graph", (np.int32, np.int64))
        indptr, indices, n = graph.indptr, graph.data, len(graph)
        if weights is None:
            return indptr, indices, np.ones(indices.size, dtype=np.float32), n
    else:
        return None

    if is_sparse(weights):
        wcsr, _changed = to_csr(weights, "weights")
        if wcsr.shape[0] != n:
            raise ValueError(f"weights must be {n}-by-{n} like graph, got shape {wcsr.shape}")
        nnz = int(indptr[-1])
        if not (np.array_equal(wcsr.indptr, indptr)
                and np.array_equal(wcsr.indices[:nnz], indices[:nnz])):
            raise ValueError(
                "weights must store its entries at the same positions as graph "
                f"(graph has {nnz} stored entries, weights {int(wcsr.indptr[-1])})"
            )
        return indptr, indices, checked_weights(wcsr.data, "weights", nnz), n
    check_row_dtype(weights, "weights", (np.float32, np.float64))
    if len(weights) != n:
        raise ValueError(f"weights must have one entry per node of graph ({n}), "
                         f"got shape ({len(weights)},)")
    check_row_lengths(indptr, weights.indptr)
    return indptr, indices, checked_weights(weights.data, "weights", weights.data.size), n


def labelled_mask(labelled: Any, n: int) -> npt.NDArray[np.bool_] | None:
    """`labelled` as a boolean mask of the n nodes, or None for none."""
    if labelled is None:
        return None
    if all(hasattr(labelled, a) for a in ("n", "labeled_indices", "labeled_count")):
        if labelled.n != n:
            raise ValueError(f"labelled.n must equal the node count of graph ({n}), "
                             f"got {labelled.n}")
        count = index(labelled.labeled_count, "labelled.labeled_count")
        if count <= 0:
            return None
        given = labelled.labeled_indices
        size = 0 if given is None else len(given)
        if count > size:
            raise ValueError(f"labelled.labeled_count is {count}, but "
                             f"labelled.labeled_indices holds {size} entries")
        chosen = int_array(given, "labelled.labeled_indices")[:count]
        name = "labelled.labeled_indices"
    else:
        array = np.asarray(labelled)
        if array.ndim != 1:
            raise ValueError(f"labelled must be 1-D, got {describe(array)}")
        if array.dtype == np.bool_:
            check_length("labelled", array.size, n, "node of graph")
            return array
        if array.size == 0 and array.dtype.kind == "f":
            return None
        if array.dtype.kind not in "iu":
            raise TypeError(f"labelled must hold node indices or booleans, "
                            f"got {describe(array)}")
        chosen, name = array, "labelled"
    if chosen.size and (chosen.min() < 0 or chosen.max() >= n):
        bad = chosen[(chosen < 0) | (chosen >= n)][0]
        raise ValueError(f"{name} holds the node index {bad}, outside 0..{n - 1}")
    mask = np.zeros(n, dtype=np.bool_)
    mask[chosen] = True
    return mask


def algorithm_input(labelled: Any, n: int | None) -> Any:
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
                            "pass n, or labelled as a boolean mask or an AlgorithmInput")
        return AlgorithmInput(n, None)
    array = np.asarray(labelled)
    if array.ndim != 1:
        raise ValueError(f"labelled must be 1-D, got {describe(array)}")
    if array.dtype == np.bool_:
        check_length("labelled", array.size, n, "node of graph")
        return AlgorithmInput(array.size, np.flatnonzero(array))
    if array.size == 0 and array.dtype.kind == "f":
        array = array.astype(np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"labelled must hold node indices or booleans, got {describe(array)}")
    if n is None:
        raise TypeError("graph has no len(), so the node count is unknown: "
                        "pass n, or labelled as a boolean mask or an AlgorithmInput")
    if array.size and (array.min() < 0 or array.max() >= n):
        bad = array[(array < 0) | (array >= n)][0]
        raise ValueError(f"labelled holds the node index {bad}, outside 0..{n - 1}")
    return AlgorithmInput(n, array)

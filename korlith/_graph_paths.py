"""The two native paths a graph can take, and what each is handed.

Graphs that are whole arrays (a sparse matrix, korlith's own
:class:`~korlith.graphs.GraphWrapper`) go to the array kernels, which walk
the arrays themselves; any other object with ``to_numpy(i)`` is handed to
the row-by-row extension functions, which call it once per node.  Each
helper here turns the user's graph, weights or labelled nodes into what one
of the two paths takes; edges, in whatever form a user holds them (a list
of pairs, a pandas DataFrame, a pyarrow Table or array), become one (m, 2)
array.
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from korlith._validation import (
    INT32,
    check_length,
    check_row_lengths,
    checked_weights,
    describe,
    first_missing,
    has_rows,
    index,
    int_array,
    is_sparse,
    raise_if_outside,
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
    if has_rows(graph) and not is_foreign_column(graph):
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
    if has_rows(weights) and not is_foreign_column(weights):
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


def labelled_array(labelled: Any) -> npt.NDArray[Any]:
    """`labelled` (indices or a mask) as an array, a missing value refused
    with its position."""
    array = np.asarray(labelled)
    if array.ndim == 1:
        at = first_missing(array)
        if at is not None:
            raise ValueError(f"labelled holds a missing value at position {at[0]}")
    return array


def labelled_mask(labelled: Any, n: int) -> npt.NDArray[np.bool_] | None:
    """`labelled` as a boolean mask of the n nodes, or None for none."""
    if labelled is None:
        return None
    if all(hasattr(labelled, a) for a in ("n", "labeled_indices", "labeled_count")):
        if labelled.n != n:
            raise ValueError(f"labelled.n must equal the node count of graph ({n}), "
                             f"got {labelled.n}")
        count = index(labelled.labeled_count, "labelled.labeled_count")
        if count < 0:
            raise ValueError(f"labelled.labeled_count must be 0 or more, got {count}")
        if count == 0:
            return None
        given = labelled.labeled_indices
        size = 0 if given is None else len(given)
        if count > size:
            raise ValueError(f"labelled.labeled_count is {count}, but "
                             f"labelled.labeled_indices holds {size} entries")
        chosen = int_array(given, "labelled.labeled_indices")[:count]
        name = "labelled.labeled_indices"
    else:
        array = labelled_array(labelled)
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
    array = labelled_array(labelled)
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


# ------------------------------------------------------------ edge forms

GRAPH_FORMS = (
    "a SciPy sparse matrix, an (m, 2) array of integer edges (a NumPy array, a "
    "list of (u, v) pairs, two integer columns of a pandas DataFrame or a "
    "pyarrow Table, or a pyarrow array of fixed-size lists of 2), or an object "
    "with a to_numpy(i) method"
)


def refuse_graph(graph: Any, name: str = "graph") -> None:
    raise TypeError(f"{name} must be {GRAPH_FORMS}, got {describe(graph)}")


def _loaded(module: str, obj: Any, *names: str) -> bool:
    # pandas and pyarrow are never imported here: an object of theirs can
    # only exist once its library is loaded, so sys.modules tells.
    lib = sys.modules.get(module)
    return lib is not None and isinstance(obj, tuple(getattr(lib, n) for n in names))


def is_edge_form(graph: Any) -> bool:
    """Whether `graph` holds edges rather than neighbour rows: a NumPy array,
    a list or tuple, a pandas DataFrame, a pyarrow Table or array."""
    return (isinstance(graph, (np.ndarray, list, tuple))
            or _loaded("pandas", graph, "DataFrame")
            or _loaded("pyarrow", graph, "Table", "RecordBatch", "Array", "ChunkedArray"))


def is_foreign_column(graph: Any) -> bool:
    """A pandas Series or Index, or any other pandas or pyarrow object that
    is not a table: its to_numpy is no row lookup."""
    return type(graph).__module__.split(".")[0] in ("pandas", "pyarrow")


def frame_edges(frame: Any, name: str, where: str = "") -> npt.NDArray[Any]:
    """The two integer columns of a pandas DataFrame as an (m, 2) array; a
    missing value is refused with its column, its position and `where`."""
    return _frame_edges(frame, name, where)


def edge_array(graph: Any, name: str = "graph") -> npt.NDArray[Any]:
    """The edges `graph` holds (see :func:`is_edge_form`) as an (m, 2) array,
    a missing value refused with its column and position."""
    if isinstance(graph, np.ndarray):
        edges = graph
    elif _loaded("pandas", graph, "DataFrame"):
        edges = _frame_edges(graph, name)
    elif _loaded("pyarrow", graph, "Table", "RecordBatch"):
        edges = _arrow_table_edges(graph, name)
    elif _loaded("pyarrow", graph, "Array", "ChunkedArray"):
        edges = _arrow_list_edges(graph, name)
    else:
        edges = _pairs(graph, name)
    if edges.ndim == 2 and edges.shape[1] == 2:
        at = first_missing(edges)
        if at is not None:
            raise ValueError(f"{name} holds a missing value in column {at[1]} at position {at[0]}")
    return edges


def _pairs(pairs: Any, name: str) -> npt.NDArray[Any]:
    try:
        edges = np.asarray(pairs)
    except ValueError:
        raise ValueError(f"{name} as a list of edges must hold (u, v) pairs, "
                         "two node ids each") from None
    if edges.size == 0 and edges.ndim == 1:
        return np.empty((0, 2), dtype=np.int64)
    if edges.dtype == object and edges.ndim == 2 and edges.shape[1] == 2:
        at = first_missing(edges)
        if at is not None:
            raise ValueError(f"{name} holds a missing value in column {at[1]} at position {at[0]}")
        if not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                   for v in edges.flat):
            raise TypeError(f"{name} must hold integer node ids, got a {type(pairs).__name__} "
                            "of other values")
        try:
            edges = np.array(edges.tolist(), dtype=np.int64)
        except OverflowError:
            raise ValueError(f"{name} holds a node index outside 0..{INT32.max - 1}") from None
    return edges


def _frame_edges(frame: Any, name: str, where: str = "") -> npt.NDArray[Any]:
    from pandas.api.types import is_bool_dtype, is_integer_dtype

    columns = list(frame.columns)
    if len(columns) != 2:
        raise ValueError(f"{name} as a DataFrame of edges must have two columns, "
                         f"got {len(columns)}: {columns}")
    out = []
    for i, column in enumerate(columns):
        values = frame.iloc[:, i]
        missing = np.asarray(values.isna())
        if missing.any():
            raise ValueError(f"{name} holds a missing value in column {column!r} "
                             f"at position {int(np.flatnonzero(missing)[0])}{where}")
        if not is_integer_dtype(values.dtype) or is_bool_dtype(values.dtype):
            raise TypeError(f"{name} must hold integer node ids, got column {column!r} "
                            f"of dtype {values.dtype}")
        # A nullable or arrow-backed column with no missing value is read
        # as the NumPy integer it stands for.
        out.append(values.to_numpy(dtype=np.dtype(getattr(values.dtype, "numpy_dtype",
                                                          values.dtype))))
    return np.column_stack(out) if out[0].size else np.empty((0, 2), out[0].dtype)


def _first_null(values: Any) -> int:
    return int(np.flatnonzero(np.asarray(values.is_null()))[0])


def _arrow_table_edges(table: Any, name: str) -> npt.NDArray[Any]:
    import pyarrow as pa

    columns = list(table.column_names)
    if len(columns) != 2:
        raise ValueError(f"{name} as a Table of edges must have two columns, "
                         f"got {len(columns)}: {columns}")
    out = []
    for i, column in enumerate(columns):
        values = table.column(i)
        if values.null_count:
            raise ValueError(f"{name} holds a missing value in column {column!r} "
                             f"at position {_first_null(values)}")
        if not pa.types.is_integer(values.type):
            raise TypeError(f"{name} must hold integer node ids, got column {column!r} "
                            f"of type {values.type}")
        out.append(np.asarray(values.to_numpy()))
    return np.column_stack(out) if out[0].size else np.empty((0, 2), out[0].dtype)


def _arrow_list_edges(array: Any, name: str) -> npt.NDArray[Any]:
    import pyarrow as pa

    if not (pa.types.is_fixed_size_list(array.type) and array.type.list_size == 2):
        raise TypeError(f"{name} as a pyarrow array must hold fixed-size lists of 2, one "
                        f"(u, v) edge each, got type {array.type}; {name} must be "
                        f"{GRAPH_FORMS}")
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if array.null_count:
        raise ValueError(f"{name} holds a missing edge at position {_first_null(array)}")
    # flatten() honours the array's offset, where .values would not.
    values = array.flatten()
    if values.null_count:
        at = _first_null(values)
        raise ValueError(f"{name} holds a missing value in column {at % 2} at position {at // 2}")
    if not pa.types.is_integer(values.type):
        raise TypeError(f"{name} must hold integer node ids, got lists of {values.type}")
    return np.asarray(values.to_numpy()).reshape(-1, 2)


def gathered_rows(graph: Any, count: int, name: str = "graph") -> tuple[Any, Any]:
    """(indptr, indices) of the rows a graph object serves for nodes
    0..count-1, asked for once each in ascending order."""
    check_row_dtype(graph, name, (np.int64,))
    rows = []
    for i in range(count):
        row = np.asarray(graph.to_numpy(i))
        if row.ndim != 1 or row.dtype.kind not in "iu":
            raise TypeError(f"{name}.to_numpy({i}) must return a 1-D array of node indices, "
                            f"got {describe(row)}")
        rows.append(row)
    indptr = np.zeros(count + 1, dtype=np.int64)
    np.cumsum([row.size for row in rows], out=indptr[1:])
    if not rows:
        return indptr, np.empty(0, dtype=np.int64)
    indices = np.concatenate(rows)
    if indices.dtype not in (np.int32, np.int64):
        if indices.dtype == np.uint64 and indices.size and indices.max() > INT32.max:
            raise_if_outside(indptr, indices, count)
        indices = indices.astype(np.int64)
    return indptr, indices

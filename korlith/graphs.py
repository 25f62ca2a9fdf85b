"""Python-side stand-ins for the graph objects a calling package hands to korlith.

The native modules only rely on a small duck-typed surface: a graph object
with ``to_numpy(i)`` returning row ``i`` as a NumPy array, and an input object
with ``n``, ``labeled_indices`` and ``labeled_count`` attributes.  The classes
here provide exactly that surface so the modules can be exercised, tested and
demonstrated without the calling package.

Only NumPy is imported at module level; scikit-learn is imported lazily by
:func:`knn_graph`, and SciPy is never imported here (``from_csr`` merely reads
the attributes of the matrix it is given).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from korlith._validation import check_indptr, describe, index, integral_array

if TYPE_CHECKING:
    from collections.abc import Sequence

    import numpy.typing as npt

__all__ = ["GraphWrapper", "AlgorithmInput", "_AlgorithmInput", "graph_from_kneighbors", "knn_graph"]

_CSR_KINDS = {
    "neighbours": ("indices", np.int64),
    "weights": ("data", np.float32),
}


class GraphWrapper:
    """Rows of a CSR-like graph, served one node at a time.

    Parameters
    ----------
    indptr : array_like of int, shape (n + 1,)
        Row starts: row ``i`` is ``data[indptr[i]:indptr[i + 1]]``.  Must start
        at 0, never decrease and end at ``len(data)``.
    data : array_like, shape (nnz,)
        Concatenated rows.  Kept with the dtype given (int64 for neighbour
        rows, float32 for weight rows by convention) as one contiguous array
        of its own: a later change to the caller's array does not reach it.

    Attributes
    ----------
    indptr : numpy.ndarray of int64, shape (n + 1,)
        The row starts, read-only.
    data : numpy.ndarray, shape (nnz,)
        The concatenated rows, read-only.

    Notes
    -----
    :meth:`to_numpy` is called once per node from native loops, so the row
    starts are held as a Python list as well: a row costs two list lookups
    and one slice, with no NumPy scalar conversions.  The list is made at the
    first :meth:`to_numpy` call, so a graph that only ever reaches
    :mod:`korlith.api` as whole arrays never makes a Python int per node.
    """

    __slots__ = ("_indptr", "_starts", "_data")

    def __init__(self, indptr: npt.ArrayLike, data: npt.ArrayLike) -> None:
        given = data
        data = np.ascontiguousarray(data)
        if data.ndim != 1:
            raise ValueError(f"data must be 1-D, got shape {data.shape}")
        starts = np.asarray(indptr)
        if starts.ndim != 1 or starts.size == 0:
            raise ValueError("indptr must be a non-empty 1-D array")
        if not np.issubdtype(starts.dtype, np.integer):
            raise TypeError(f"indptr must hold integers, got {starts.dtype}")
        if starts[0] != 0 or starts[-1] != data.size or np.any(np.diff(starts) < 0):
            raise ValueError(
                "indptr must start at 0, be non-decreasing and end at len(data)"
            )
        # Own copies, frozen: the arrays are handed out whole, and rows
        # served earlier must not change under a caller's feet.  `data` is
        # copied unless NumPy has just made it from something that was not
        # an array (a list): a memcpy, some 18 ms per 10^7 int64 entries
        # (80 MB), against the seconds a row-by-row call over them takes.
        self._indptr = np.array(starts, dtype=np.int64, copy=True)
        self._indptr.flags.writeable = False
        fresh = data is not given and data.base is None and not isinstance(given, np.ndarray)
        self._data = data if fresh else data.copy()
        self._data.flags.writeable = False
        self._starts: list[int] | None = None

    def to_numpy(self, i: int) -> npt.NDArray[Any]:
        """Return row ``i`` as a view into the stored data.

        Parameters
        ----------
        i : int
            Node index in ``[0, len(self))``; not range-checked beyond what
            list indexing does, to keep the per-node cost minimal.

        Returns
        -------
        numpy.ndarray
            1-D contiguous read-only view with the dtype of ``data``.
        """
        s = self._starts
        if s is None:
            s = self._starts = self._indptr.tolist()
        return self._data[s[i]:s[i + 1]]

    def __len__(self) -> int:
        return self._indptr.size - 1

    @property
    def dtype(self) -> np.dtype[Any]:
        """dtype of the rows returned by :meth:`to_numpy`."""
        return self._data.dtype

    @property
    def indptr(self) -> npt.NDArray[np.int64]:
        """Row starts, read-only: row ``i`` is ``data[indptr[i]:indptr[i + 1]]``."""
        return self._indptr

    @property
    def data(self) -> npt.NDArray[Any]:
        """The concatenated rows, read-only."""
        return self._data

    @classmethod
    def from_csr(cls, matrix: Any, kind: str) -> GraphWrapper:
        """Wrap one side of a sparse adjacency matrix.

        Parameters
        ----------
        matrix : scipy.sparse matrix or array
            Converted with ``matrix.tocsr()``; row ``i`` holds node ``i``'s
            edges.
        kind : {"neighbours", "weights"}
            ``"neighbours"`` wraps the column indices as int64,
            ``"weights"`` wraps the stored values as float32.

        Returns
        -------
        GraphWrapper
        """
        try:
            attr, dtype = _CSR_KINDS[kind]
        except (KeyError, TypeError):
            raise ValueError(
                f"kind must be one of {sorted(_CSR_KINDS)}, got {kind!r}"
            ) from None
        if not callable(getattr(matrix, "tocsr", None)):
            raise TypeError(
                f"matrix must be a SciPy sparse matrix or array, got {describe(matrix)}"
            )
        # SciPy's own conversions do not check indptr before they read it.
        check_indptr(matrix, "matrix")
        csr = matrix.tocsr()
        return cls(csr.indptr, np.asarray(getattr(csr, attr), dtype=dtype))

    @classmethod
    def neighbours_from_csr(cls, matrix: Any) -> GraphWrapper:
        """Shorthand for ``from_csr(matrix, "neighbours")``."""
        return cls.from_csr(matrix, "neighbours")

    @classmethod
    def weights_from_csr(cls, matrix: Any) -> GraphWrapper:
        """Shorthand for ``from_csr(matrix, "weights")``."""
        return cls.from_csr(matrix, "weights")

    @classmethod
    def from_rows(cls, rows: Sequence[npt.ArrayLike], dtype: npt.DTypeLike) -> GraphWrapper:
        """Build a graph from explicit per-node rows.

        Parameters
        ----------
        rows : sequence of array_like
            ``rows[i]`` becomes ``to_numpy(i)``; rows may be empty.
        dtype : dtype_like
            dtype of the stored data.  For an integer dtype every value must
            be a whole number that the dtype holds: 1.5 is refused, never
            truncated.

        Returns
        -------
        GraphWrapper
        """
        target = np.dtype(dtype)
        if target.kind in "iu":
            arrays = [integral_array(r, f"rows[{i}]", target).reshape(-1)
                      for i, r in enumerate(rows)]
        else:
            arrays = [np.asarray(r, dtype=target).reshape(-1) for r in rows]
        indptr = np.zeros(len(arrays) + 1, dtype=np.int64)
        np.cumsum([a.size for a in arrays], dtype=np.int64, out=indptr[1:])
        data = np.concatenate(arrays) if arrays else np.empty(0, dtype=target)
        return cls(indptr, data)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(n={len(self)}, nnz={self._data.size}, dtype={self.dtype})"


class AlgorithmInput:
    """The per-call input record: node count and which nodes carry labels.

    Parameters
    ----------
    n : int
        Number of nodes.
    labeled_indices : array_like of int or None
        Indices of the labelled nodes, stored as a fresh contiguous, writable
        int64 array (a copy, so native code may write to it freely), or
        ``None`` when nothing is labelled.  Whole numbers only: 1.7 is
        refused, never truncated.
    labeled_count : int, optional
        Defaults to ``len(labeled_indices)``, or 0 when it is ``None``.

    Attributes
    ----------
    n : int
    labeled_indices : numpy.ndarray of int64 or None
    labeled_count : int
    """

    # Spelled `labeled_*`, unlike the rest of korlith: these are the names
    # the calling package's input object has and find_connected_components
    # reads, so they are fixed.
    labeled_indices: npt.NDArray[np.int64] | None

    def __init__(
        self,
        n: int,
        labeled_indices: npt.ArrayLike | None,
        labeled_count: int | None = None,
    ) -> None:
        self.n = index(n, "n")
        if labeled_indices is not None:
            # A fresh writable copy in every case: integral_array may hand
            # back the caller's own array.
            labeled_indices = np.array(
                integral_array(labeled_indices, "labeled_indices", np.dtype(np.int64)),
                copy=True)
            if labeled_indices.ndim != 1:
                raise ValueError("labeled_indices must be 1-D")
        self.labeled_indices = labeled_indices
        if labeled_count is None:
            labeled_count = 0 if labeled_indices is None else labeled_indices.size
        self.labeled_count = index(labeled_count, "labeled_count")
        if self.n < 0:
            raise ValueError(f"n must be 0 or more, got {self.n}")
        if self.labeled_count < 0:
            raise ValueError(f"labeled_count must be 0 or more, got {self.labeled_count}")

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(n={self.n}, labeled_count={self.labeled_count})"
        )


#: Name used by the calling package.
_AlgorithmInput = AlgorithmInput


def knn_graph(
    X: npt.ArrayLike, k: int, *, symmetric: bool = True, n_jobs: int | None = None
) -> tuple[GraphWrapper, GraphWrapper]:
    """Build a k-nearest-neighbour graph as (connections, weights) stand-ins.

    Parameters
    ----------
    X : array_like, shape (n_samples, n_features)
        Points; Euclidean distance.  Dense and finite: a sparse matrix is
        refused (call its ``toarray()`` first).
    k : int
        Neighbours per point, ``1 <= k < n_samples``.  A point is never its
        own neighbour, even when duplicated.
    symmetric : bool, default True
        Add the reverse of every edge, so that rows describe an undirected
        graph whose components are true connected components.  Rows are then
        sorted by neighbour index and hold at least ``k`` entries.  Without
        it, each row holds exactly ``k`` neighbours, nearest first.
    n_jobs : int or None, default None
        Parallel jobs of the neighbour search, as in
        :class:`~sklearn.neighbors.NearestNeighbors`.

    Returns
    -------
    connections : GraphWrapper
        int64 neighbour rows.
    weights : GraphWrapper
        float32 distances aligned with ``connections``.
    """
    from sklearn.neighbors import NearestNeighbors
    from sklearn.utils import check_array

    # scikit-learn's own check names X: sparse input (which the symmetrising
    # below cannot take), NaN, complex values and the wrong number of
    # dimensions each get its message.
    points = check_array(X, input_name="X")
    n = points.shape[0]
    k = index(k, "k")
    if not 1 <= k < n:
        raise ValueError(f"k must satisfy 1 <= k < n_samples={n}, got {k}")

    # Querying without X makes scikit-learn drop each point itself by index,
    # which stays correct when points are duplicated.
    dist, ind = NearestNeighbors(n_neighbors=k, n_jobs=n_jobs).fit(points).kneighbors()
    return graph_from_kneighbors(ind, dist, symmetric=symmetric)


def graph_from_kneighbors(
    ind: npt.NDArray[Any], dist: npt.NDArray[Any], *, symmetric: bool = True
) -> tuple[GraphWrapper, GraphWrapper]:
    """Build the (connections, weights) stand-ins from a neighbour search.

    Parameters
    ----------
    ind, dist : numpy.ndarray, shape (n, k)
        What :meth:`sklearn.neighbors.NearestNeighbors.kneighbors` returns
        when queried without points: for each of the n points the indices
        of its k nearest other points, and their distances.
    symmetric : bool, default True
        As in :func:`knn_graph`.

    Returns
    -------
    connections : GraphWrapper
        int64 neighbour rows.
    weights : GraphWrapper
        float32 distances aligned with ``connections``.
    """
    ind = ind.astype(np.int64, copy=False)
    dist = dist.astype(np.float32, copy=False)
    n, k = ind.shape
    if not symmetric:
        indptr = np.arange(0, n * k + 1, k, dtype=np.int64)
        return GraphWrapper(indptr, ind.ravel()), GraphWrapper(indptr, dist.ravel())

    indptr, dst, w = symmetric_neighbour_rows(ind, dist)
    return GraphWrapper(indptr, dst), GraphWrapper(indptr, w)


def symmetric_neighbour_rows(
    ind: npt.NDArray[Any], dist: npt.NDArray[Any]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """CSR arrays ``(indptr, indices, distances)`` of the symmetric graph of a
    neighbour search: each point's k neighbours, and the reverse edges.

    Every undirected pair keeps its smaller distance, so both directions
    carry the same weight even where the two queries rounded differently.
    Built by hand, not as sparse max(A, A.T): sparse arithmetic drops
    explicit zeros, which would delete the edges between duplicated points.
    Rows are sorted by neighbour index; padding entries (index -1) are left
    out.  Distances are float32, as the propagation module takes them.
    """
    n, k = ind.shape
    rows = np.repeat(np.arange(n, dtype=np.int64), k)
    cols = ind.ravel().astype(np.int64)
    w = dist.ravel().astype(np.float32)
    valid = cols >= 0
    rows, cols, w = rows[valid], cols[valid], w[valid]
    lo, hi = np.minimum(rows, cols), np.maximum(rows, cols)
    pair = lo * n + hi
    order = np.lexsort((w, pair))
    pair, w = pair[order], w[order]
    keep = np.ones(pair.size, dtype=bool)
    keep[1:] = pair[1:] != pair[:-1]
    pair, w = pair[keep], w[keep]
    lo, hi = pair // n, pair % n
    src = np.concatenate([lo, hi])
    dst = np.concatenate([hi, lo])
    w = np.concatenate([w, w])
    order = np.argsort(src * n + dst, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(src, minlength=n), out=indptr[1:])
    return indptr, dst[order], w[order]

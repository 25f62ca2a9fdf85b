"""The neighbour search behind KNNLabelPropagation: exact, approximate or given.

scikit-learn's :class:`~sklearn.neighbors.NearestNeighbors` for the exact
search, the native nearest-neighbour descent of :mod:`korlith._kernels` for
the approximate one, and the rows of a precomputed distance graph;
:func:`symmetric_graph` turns the found neighbours into the CSR graph the
propagation runs on.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from scipy.sparse import issparse
from sklearn.neighbors import NearestNeighbors

from korlith._validation import thread_count
from korlith.estimators._chunking import chunks
from korlith.graphs import symmetric_neighbour_rows

if TYPE_CHECKING:
    import numpy.typing as npt

    from korlith.estimators._label_propagation import KNNLabelPropagation


# Below this many samples an approximate search saves nothing.
_APPROXIMATE_FROM = 4096


def validation_options(owner: KNNLabelPropagation, X: Any) -> dict[str, Any]:
    """``validate_data``'s options for the samples (or distances) `X` of `owner`.

    NaN passes with ``metric="nan_euclidean"``, as in scikit-learn's
    neighbour estimators.  With ``metric="precomputed"`` the sparse formats
    that cannot say which distances they store are refused: a BSR matrix
    stores whole blocks, so its padding would turn into edges of length 0,
    and a DOK matrix deletes an entry set to 0, the distance between
    duplicated samples.
    """
    if owner.metric == "precomputed" and issparse(X) and X.format in ("bsr", "dok"):
        raise ValueError(
            f"X must be a CSR, CSC, COO or LIL matrix (or dense) with metric='precomputed', "
            f"got a {X.format.upper()} matrix: "
            + ("its blocks' padding zeros would read as distances of 0"
               if X.format == "bsr" else "it drops the distances of 0 assigned to it")
        )
    return {"accept_sparse": "csr",
            "ensure_all_finite": "allow-nan" if owner.metric == "nan_euclidean" else True}


def is_euclidean(metric: Any, p: Any, metric_params: dict[str, Any] | None) -> bool:
    if metric_params:
        return False
    return metric in ("euclidean", "l2") or (metric == "minkowski" and p == 2)


class NeighbourSearch:
    """The neighbour search of a KNNLabelPropagation: exact, approximate or given.

    Both methods return ``(dist, ind)`` of shape (n_queries, k), nearest
    first; an index of -1 (at distance inf) pads a row of a precomputed
    graph that stores fewer than k distances.  The approximate search's
    graph of the fitted samples comes as float32 and int32, the other
    results as float64 and int64.
    """

    def __init__(self, owner: KNNLabelPropagation, n_neighbors: int) -> None:
        self.n_neighbors = n_neighbors
        self.metric = owner.metric
        self.p = owner.p
        self.metric_params = owner.metric_params
        self.approximate = owner.neighbors == "approximate"
        self.n_jobs = owner.n_jobs
        self.sparse_fit = False
        self.index: Any = None
        self._train: Any = None

    def fit(self, X: Any) -> NeighbourSearch:
        self.sparse_fit = issparse(X)
        if self.metric == "precomputed":
            # scikit-learn's neighbour estimators' words.
            if X.shape[0] != X.shape[1]:
                raise ValueError(
                    "Precomputed matrix must be square."
                    f" Input is a {X.shape[0]}x{X.shape[1]} matrix."
                )
            self._check_distances(X)
            self._train = X
        elif self.approximate and X.shape[0] >= _APPROXIMATE_FROM:
            self.index = _ApproximateIndex(X, self.n_neighbors, self.n_jobs)
        else:
            self.index = NearestNeighbors(
                n_neighbors=self.n_neighbors, metric=self.metric, p=self.p,
                metric_params=self.metric_params, n_jobs=self.n_jobs,
            ).fit(X)
        return self

    def kneighbors(
        self, X: Any, k: int
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """The k nearest training samples of the rows of `X`; of every
        training sample but itself when `X` is None."""
        if X is None:
            if self.metric == "precomputed":
                train, self._train = self._train, None
                return graph_rows(train, k, drop_self=True)
            if k == 0:
                n = self.index.n_samples_fit_
                return np.empty((n, 0)), np.empty((n, 0), dtype=np.int64)
            # Querying without X drops each sample itself by index, so that
            # duplicated samples still link to each other.
            found: tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]
            found = self.index.kneighbors(n_neighbors=k)
            return found
        if self.metric == "precomputed":
            self._check_distances(X)
            dist, ind = graph_rows(X, k, drop_self=False)
            if (ind[:, 0] < 0).any():
                row = int(np.argmax(ind[:, 0] < 0))
                raise ValueError(
                    f"X must store at least one distance per query row with "
                    f"metric='precomputed'; row {row} stores none"
                )
            return dist, ind
        if issparse(X) and not self.sparse_fit:
            # A tree built on dense samples takes dense queries only.
            parts = [self.index.kneighbors(X[rows].toarray(), k)
                     for rows in chunks(X.shape[0], X.shape[1])]
            return np.vstack([d for d, _ in parts]), np.vstack([i for _, i in parts])
        found = self.index.kneighbors(X, k)
        return found

    def fitted_graph(self, k: int, renamed: bool = False) -> tuple[Any, Any]:
        """The symmetric graph of every fitted sample's k nearest others.

        Returns the CSR graph of :func:`symmetric_graph` and the order of its
        nodes: None where node i is sample i.  With `renamed`, an
        approximate search may hand out its graph with the nodes in the
        order it kept the samples in, near samples near each other, so that
        the passes over the graph find their rows in cache; node i is then
        sample ``order[i]``, and each row lists its neighbours in the order
        of their samples, entry for entry as the graph by sample would.
        """
        n = self.n_samples_fit
        if renamed and isinstance(self.index, _ApproximateIndex) and k > 0:
            dist, ind, order = self.index.renamed_rows(k)
            return symmetric_graph(ind, dist, n, self.n_jobs, key=order), order
        dist, ind = self.kneighbors(None, k)
        return symmetric_graph(ind, dist, n, self.n_jobs), None

    @property
    def n_samples_fit(self) -> int:
        if self.metric == "precomputed":
            return int(self._train.shape[0])
        return int(self.index.n_samples_fit_)

    @staticmethod
    def _check_distances(X: Any) -> None:
        data = X.data if issparse(X) else X
        if data.size and data.min() < 0:
            raise ValueError(
                f"X must hold distances with metric='precomputed', got the negative "
                f"value {data.min()}"
            )


class _ApproximateIndex:
    """Approximate Euclidean neighbours by nearest-neighbour descent.

    The graph of every sample's `n_neighbors` nearest others comes from
    :func:`korlith._kernels.knn_graph` at fit; new points are answered by a
    best-first walk over the symmetric graph of those neighbours
    (:func:`korlith._kernels.knn_search`), built at the first query.  All of
    it runs in float32, on `n_jobs` threads.
    """

    # The walk keeps this many of the nearest points met, at least: fewer
    # lose the true neighbours of points far from the data, where the walk
    # arrives at the edge of a cluster from the wrong side.
    _BREADTH = 128

    def __init__(self, X: Any, n_neighbors: int, n_jobs: int | None) -> None:
        from korlith._kernels import knn_graph

        if issparse(X):
            raise ValueError(
                "neighbors='approximate' takes dense X, got a sparse matrix; use "
                "neighbors='exact', or metric='precomputed' with a neighbour graph"
            )
        self._n_jobs = thread_count(n_jobs)
        self._points = _float32_points(X, self._n_jobs)
        self.n_samples_fit_ = self._points.shape[0]
        # Kept as the descent hands them out, each row where the descent
        # kept its sample (self._order names it): the fit's passes over the
        # graph run in that order, and the rows by sample are only needed
        # once a query comes.
        self._ind, self._dist, self._order = knn_graph(
            self._points, min(n_neighbors, self.n_samples_fit_ - 1), n_jobs=self._n_jobs,
            reordered=True,
        )
        self._rows: tuple[Any, Any] | None = None

    def renamed_rows(
        self, k: int
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32], npt.NDArray[np.int32]]:
        """The fit's graph as the descent keeps it: (dist, ind, order), row i
        being sample order[i]'s, its ids positions in `order`.  Handed out
        once, as the distances are let go."""
        dist, self._dist = self._dist, None
        if dist is None:
            raise RuntimeError("the neighbours of the fitted samples are handed out once")
        return dist[:, :k], self._ind[:, :k], self._order

    def _by_sample(self) -> None:
        """Puts the rows (and the distances, if still held) in sample order."""
        if self._order is None:
            return
        order = self._order
        ind = np.empty_like(self._ind)
        ind[order] = np.where(self._ind >= 0, order[self._ind], -1)
        self._ind = ind
        if self._dist is not None:
            dist = np.empty_like(self._dist)
            dist[order] = self._dist
            self._dist = dist
        self._order = None

    def kneighbors(
        self, X: Any = None, n_neighbors: int = 1
    ) -> tuple[npt.NDArray[np.floating], npt.NDArray[np.integer]]:
        k = n_neighbors
        self._by_sample()
        if X is None:
            # The fit's graph, each sample's own entry left out by index, so
            # duplicated samples link to each other.  Kept int32 and float32:
            # at 10**7 samples the wider types would cost 1.6 GB more.
            dist, self._dist = self._dist, None
            if dist is None:
                raise RuntimeError("the neighbours of the fitted samples are handed out once")
            return dist[:, :k], self._ind[:, :k]
        from korlith._kernels import knn_search, symmetric_rows

        if self._rows is None:
            indptr, indices, _ = symmetric_rows(
                np.ascontiguousarray(self._ind),
                np.zeros(self._ind.shape, dtype=np.float32), n_jobs=self._n_jobs,
            )
            self._rows = (indptr, indices)
        ind, dist = knn_search(
            self._points, *self._rows, np.ascontiguousarray(X, dtype=np.float32), k,
            breadth=max(self._BREADTH, 4 * k), n_jobs=self._n_jobs,
        )
        return np.where(ind < 0, np.inf, dist.astype(np.float64)), ind.astype(np.int64)


def _float32_points(X: Any, n_jobs: int) -> npt.NDArray[np.float32]:
    """`X` as the C-contiguous float32 table the native search takes; the
    usual float64 samples copied on `n_jobs` threads."""
    X = np.asarray(X)
    if X.dtype == np.float64 and X.ndim == 2 and X.flags.c_contiguous:
        from korlith._kernels import float32_copy

        points: npt.NDArray[np.float32] = float32_copy(X, n_jobs=n_jobs)
        return points
    return np.ascontiguousarray(X, dtype=np.float32)


def graph_rows(
    G: Any, k: int, *, drop_self: bool
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The k smallest stored distances of each row of a distance graph.

    Ties go to the lower column.  A dense `G` stores every entry.  With
    `drop_self`, row i's entry in column i is left out.
    """
    q = G.shape[0]
    if issparse(G):
        csr = G.tocsr()
        rows = np.repeat(np.arange(q), np.diff(csr.indptr))
        cols = np.asarray(csr.indices, dtype=np.int64)
        data = np.asarray(csr.data, dtype=np.float64)
    else:
        G = np.asarray(G, dtype=np.float64)
        rows = np.repeat(np.arange(q), G.shape[1])
        cols = np.tile(np.arange(G.shape[1], dtype=np.int64), q)
        data = G.ravel()
    if drop_self:
        keep = cols != rows
        rows, cols, data = rows[keep], cols[keep], data[keep]
    order = np.lexsort((cols, data, rows))
    rows, cols, data = rows[order], cols[order], data[order]
    rank = np.arange(rows.size) - np.searchsorted(rows, rows)
    near = rank < k
    dist = np.full((q, k), np.inf)
    ind = np.full((q, k), -1, dtype=np.int64)
    dist[rows[near], rank[near]] = data[near]
    ind[rows[near], rank[near]] = cols[near]
    return dist, ind


def symmetric_graph(
    ind: npt.NDArray[Any],
    dist: npt.NDArray[Any],
    n: int,
    n_jobs: int | None = None,
    key: npt.NDArray[np.int32] | None = None,
) -> Any:
    """The symmetric neighbour graph as a CSR array of float32 distances.

    Both directions of every found edge; each undirected pair once a row,
    with the smaller of its two float32 distances, so the weights agree
    even where the two searches rounded differently.  Rows sorted by
    neighbour (by ``key[neighbour]`` when `key`, a permutation of the
    nodes, is given); padding (index -1) left out; explicit zeros (the
    edges between duplicated samples) kept.
    """
    from korlith._kernels import symmetric_rows

    if n >= 2**31:
        from korlith.graphs import symmetric_neighbour_rows

        # A renamed graph never gets here: the native search takes fewer
        # points than that.
        indptr, indices, distances = symmetric_neighbour_rows(ind, dist)
    else:
        indptr, indices, distances = symmetric_rows(
            np.ascontiguousarray(ind, dtype=np.int32),
            np.ascontiguousarray(dist, dtype=np.float32), n_jobs=thread_count(n_jobs), key=key,
        )
    return csr_graph(distances, indices, indptr, n)


def csr_graph(
    data: npt.NDArray[Any], indices: npt.NDArray[Any], indptr: npt.NDArray[Any], n: int
) -> Any:
    """The n-by-n CSR array on these arrays, without copying them.

    SciPy gives both index arrays the wider of their two types, so int32
    ids beside an int64 `indptr` would become an int64 copy (1.2 GB at
    1.5 * 10**8 edges); the short `indptr` is narrowed instead when the
    entries fit.
    """
    from scipy.sparse import csr_array

    if indices.dtype == np.int32 and indptr.dtype != np.int32 and indptr[-1] < 2**31:
        indptr = indptr.astype(np.int32)
    return csr_array((data, indices, indptr), shape=(n, n))

"""The neighbour search behind KNNLabelPropagation: exact, approximate or given.

scikit-learn's :class:`~sklearn.neighbors.NearestNeighbors` for the exact
search, pynndescent (imported on first use) for the approximate one, and the
rows of a precomputed distance graph; :func:`symmetric_graph` turns the found
neighbours into the CSR graph the propagation runs on.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from scipy.sparse import issparse
from sklearn.neighbors import NearestNeighbors

from korlith.estimators._chunking import chunks
from korlith.graphs import symmetric_neighbour_rows

if TYPE_CHECKING:
    import numpy.typing as npt

    from korlith.estimators._label_propagation import KNNLabelPropagation


# Below this many samples an approximate search saves nothing.
_APPROXIMATE_FROM = 4096


def is_euclidean(metric: Any, p: Any, metric_params: dict[str, Any] | None) -> bool:
    if metric_params:
        return False
    return metric in ("euclidean", "l2") or (metric == "minkowski" and p == 2)


class NeighbourSearch:
    """The neighbour search of a KNNLabelPropagation: exact, approximate or given.

    Both methods return ``(dist, ind)`` of shape (n_queries, k), nearest
    first; an index of -1 (at distance inf) pads a row of a precomputed
    graph that stores fewer than k distances.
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

    @staticmethod
    def _check_distances(X: Any) -> None:
        data = X.data if issparse(X) else X
        if data.size and data.min() < 0:
            raise ValueError(
                f"X must hold distances with metric='precomputed', got the negative "
                f"value {data.min()}"
            )


class _ApproximateIndex:
    """Approximate Euclidean neighbours by nearest-neighbour descent (pynndescent)."""

    def __init__(self, X: Any, n_neighbors: int, n_jobs: int | None) -> None:
        try:
            from pynndescent import NNDescent
        except ImportError:
            raise ImportError(
                "neighbors='approximate' needs pynndescent: pip install korlith[ann]"
            ) from None
        if issparse(X):
            raise ValueError(
                "neighbors='approximate' takes dense X, got a sparse matrix; use "
                "neighbors='exact', or metric='precomputed' with a neighbour graph"
            )
        data = np.ascontiguousarray(X, dtype=np.float32)
        self.n_samples_fit_ = data.shape[0]
        # The descent keeps a few more neighbours than asked for: its graph
        # of 16 finds some 98% of the true 10 nearest.
        self._index = NNDescent(
            data, n_neighbors=min(max(n_neighbors + 1, 16), data.shape[0]),
            random_state=0, n_jobs=1 if n_jobs is None else n_jobs,
        )

    def kneighbors(
        self, X: Any = None, n_neighbors: int = 1
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        k = n_neighbors
        if X is None:
            ind, dist = self._index.neighbor_graph
            n = ind.shape[0]
            # Each sample's own entry goes; where the descent left it out
            # (a duplicate took its place) the farthest entry goes instead.
            own = ind == np.arange(n)[:, None]
            own[~own.any(axis=1), -1] = True
            keep = ~own
            ind = ind[keep].reshape(n, -1)[:, :k]
            dist = dist[keep].reshape(n, -1)[:, :k]
        else:
            ind, dist = self._index.query(np.ascontiguousarray(X, dtype=np.float32), k=k)
        ind = ind.astype(np.int64)
        dist = np.where(ind < 0, np.inf, dist.astype(np.float64))
        return dist, ind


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
    ind: npt.NDArray[Any], dist: npt.NDArray[Any], n: int
) -> Any:
    """The symmetric neighbour graph as a CSR array of float32 distances
    (see :func:`korlith.graphs.symmetric_neighbour_rows`)."""
    from scipy.sparse import csr_array

    indptr, indices, distances = symmetric_neighbour_rows(ind, dist)
    return csr_array((distances, indices, indptr), shape=(n, n))

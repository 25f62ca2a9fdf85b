"""ClusterRefiner: the labels of a density clustering, refined.

The estimator fits a clone of any clusterer that sets ``labels_`` and runs
the native refinement on its labels; below it, the centroids it keeps for
:meth:`ClusterRefiner.predict` and the check of the clusterer's labels.
"""

from __future__ import annotations

from numbers import Integral
from typing import TYPE_CHECKING, Any

import numpy as np
from scipy.sparse import issparse
from sklearn.base import BaseEstimator, ClusterMixin, _fit_context, clone
from sklearn.utils import get_tags
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils.validation import check_is_fitted, validate_data

from korlith._refinement import label_tables, refine
from korlith._validation import INT32, first_outside_int32
from korlith.estimators._chunking import chunks
from korlith.estimators._metric_space import MetricSpace

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["ClusterRefiner"]


class ClusterRefiner(ClusterMixin, BaseEstimator):
    """Density clustering tidied by ``cluster_refine``: noise absorbed, small clusters merged.

    `fit` fits a clone of `estimator` (any clusterer that leaves
    ``labels_``, such as HDBSCAN, DBSCAN or OPTICS) and hands its labels to
    korlith's ``cluster_refine``: every cluster labelled below `threshold`,
    or holding fewer than `min_cluster_size` points, joins the remaining
    cluster with the nearest centroid, and then every noise point (label -1)
    joins the cluster whose centroid lies nearest to it.

    Parameters
    ----------
    estimator : estimator object, default=None
        The clusterer whose labels are refined; it is cloned, never fitted
        itself.  None means :class:`~sklearn.cluster.HDBSCAN` with its
        defaults.
    threshold : int, default=-1
        Clusters whose label is below it are merged into the nearest cluster
        at or above it; the default merges nothing.  A threshold above every
        label of the clusterer raises ValueError, since no cluster would
        remain.
    min_cluster_size : int, default=None
        Clusters of fewer points are merged into the nearest cluster of at
        least that many, whatever their labels; together with `threshold`,
        a cluster remains only when it passes both.  None merges by label
        alone.  A size that no cluster reaches raises ValueError.
    metric : str, default="minkowski"
        Name of a :class:`~sklearn.metrics.DistanceMetric` for the distances
        between centroids and points.
    p : int, default=2
        Order of the Minkowski metric (2 is Euclidean, 1 Manhattan); ignored
        by other metrics.
    metric_params : dict, default=None
        Parameters of the metric: ``V`` for "seuclidean", ``V`` or ``VI``
        for "mahalanobis", ``w`` for "minkowski".  These metrics are a fixed
        linear map of the points followed by the Euclidean (or Minkowski)
        distance, and that is how they are measured; other metrics take no
        parameters.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of `estimator`.
    labels_ : ndarray of int32, shape (n_samples,)
        The refined label of every training sample, one of the clusterer's
        own labels; -1 only where the clusterer found no cluster at all.
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        The centroid of each refined cluster, in ascending label order.
    center_labels_ : ndarray of int32, shape (n_clusters,)
        The label of each row of `cluster_centers_`.
    n_features_in_ : int
        Number of features seen during `fit`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during `fit`, when `X` has feature names
        that are all strings.

    See Also
    --------
    sklearn.cluster.HDBSCAN : The default clusterer.
    sklearn.cluster.DBSCAN : Density clustering with a fixed radius.
    sklearn.neighbors.NearestCentroid : The nearest-centroid rule alone.
    korlith.api.refine_clusters : The refinement on labels of your own.

    Notes
    -----
    :meth:`predict` gives a new point the label of the nearest centroid in
    `cluster_centers_`, measured with the same metric; on equal distances
    the smaller label wins, as in the refinement, also where the distances
    overflow to infinity.  The refinement itself measures points of the
    Minkowski family's metrics at a scale, a power of two, where no
    distance overflows, so its labels are those of the same points at any
    smaller scale.  It works through the queries in chunks, so its
    memory does not grow with their number.  A training sample's prediction
    may differ from its entry in `labels_`, since a density cluster need not
    be the set of points nearest to its centroid.

    A sparse `X` is taken where the clusterer takes one (its
    ``input_tags.sparse``, which this estimator's tags repeat), and goes to
    the clusterer as it is.  The refinement itself
    works on dense points: it is given the centroids of the found clusters
    and the noise points, densified a chunk at a time, which yields the same
    labels as the whole dense matrix would.

    Examples
    --------
    Two groups and a stray point that DBSCAN calls noise:

    >>> import numpy as np
    >>> from sklearn.cluster import DBSCAN
    >>> from korlith import ClusterRefiner
    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0],
    ...               [9.0, 9.0], [9.0, 10.0], [10.0, 9.0], [3.0, 3.0]])
    >>> DBSCAN(eps=1.5, min_samples=2).fit(X).labels_
    array([ 0,  0,  0,  1,  1,  1, -1])
    >>> refiner = ClusterRefiner(DBSCAN(eps=1.5, min_samples=2)).fit(X)
    >>> refiner.labels_
    array([0, 0, 0, 1, 1, 1, 0], dtype=int32)
    >>> refiner.cluster_centers_.round(2)
    array([[1.  , 1.  ],
           [9.33, 9.33]])
    >>> refiner.predict([[2.0, 2.0], [8.0, 8.0]])
    array([0, 1], dtype=int32)

    Clusters too small to keep, whatever their labels: the two-point
    cluster 0 joins the nearer of the larger ones.

    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [5.0, 5.0], [5.0, 6.0],
    ...               [9.0, 9.0], [9.0, 10.0], [10.0, 9.0]])
    >>> clusters = DBSCAN(eps=1.5, min_samples=2).fit(X)
    >>> clusters.labels_
    array([0, 0, 0, 1, 1, 2, 2, 2])
    >>> ClusterRefiner(DBSCAN(eps=1.5, min_samples=2), min_cluster_size=3).fit(X).labels_
    array([0, 0, 0, 2, 2, 2, 2, 2], dtype=int32)
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "estimator": [HasMethods(["fit"]), None],
        "threshold": [Interval(Integral, INT32.min, INT32.max, closed="both")],
        "min_cluster_size": [Interval(Integral, 1, None, closed="left"), None],
        "metric": [str],
        "p": [Interval(Integral, 1, INT32.max, closed="both")],
        "metric_params": [dict, None],
    }

    def __init__(
        self,
        estimator: Any = None,
        *,
        threshold: int = -1,
        min_cluster_size: int | None = None,
        metric: str = "minkowski",
        p: int = 2,
        metric_params: dict[str, Any] | None = None,
    ) -> None:
        self.estimator = estimator
        self.threshold = threshold
        self.min_cluster_size = min_cluster_size
        self.metric = metric
        self.p = p
        self.metric_params = metric_params

    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X: Any, y: Any = None) -> ClusterRefiner:
        """Cluster `X` with a clone of `estimator` and refine its labels.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples; sparse only where the clusterer takes it.
        y : None
            Ignored; present for API consistency.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        # Sparse X only where the clusterer takes it (see __sklearn_tags__).
        accept_sparse = "csr" if self.__sklearn_tags__().input_tags.sparse else False
        X = validate_data(self, X, dtype=np.float64, accept_sparse=accept_sparse)
        # Before the clusterer runs, which may take long.
        self._space = MetricSpace(self.metric, self.p, self.metric_params, X.shape[1])
        estimator = self._clusterer()
        self.estimator_ = estimator.fit(X)
        found = _clusterer_labels(estimator, X.shape[0]).astype(np.int32)
        space = self._space
        if issparse(X):
            self.labels_ = refine(_SparsePoints(X, space), found, space.metric, space.p,
                                  self.threshold, self.min_cluster_size)
            self.center_labels_, self.cluster_centers_ = _centroids(X, self.labels_)
        elif space.scale is None and space.matrix is None:
            # The refinement's tables give the centroids with one pass less.
            self.labels_, self.center_labels_, self.cluster_centers_ = refine(
                np.ascontiguousarray(X), found, space.metric, space.p, self.threshold,
                self.min_cluster_size, with_means=True)
        else:
            self.labels_ = refine(np.ascontiguousarray(space.map(X)), found, space.metric,
                                  space.p, self.threshold, self.min_cluster_size)
            self.center_labels_, self.cluster_centers_ = _centroids(X, self.labels_)
        self._mapped_centers = space.map(self.cluster_centers_)
        # Found by the first predict after each fit: finding the loaded
        # thread pools takes milliseconds, setting their size microseconds.
        self._thread_pools = None
        return self

    def _clusterer(self) -> Any:
        if self.estimator is None:
            from sklearn.cluster import HDBSCAN

            return HDBSCAN()
        return clone(self.estimator)

    def __getstate__(self) -> dict[str, Any]:
        # The thread pools are this process's own; a copy finds its own.
        state = super().__getstate__()
        state.pop("_thread_pools", None)
        return state

    def predict(self, X: Any) -> npt.NDArray[np.int32]:
        """Label new samples with the nearest refined cluster centroid.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Samples to label.

        Returns
        -------
        labels : ndarray of int32, shape (n_queries,)
            The label of the nearest centroid; -1 if the fit left no cluster.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, accept_sparse="csr", reset=False)
        labels = np.full(X.shape[0], -1, dtype=np.int32)
        if self.center_labels_.size == 0:
            return labels
        pools = getattr(self, "_thread_pools", None)
        if pools is None:  # first call since fit, or since unpickling
            from threadpoolctl import ThreadpoolController

            pools = self._thread_pools = ThreadpoolController()
        # Each chunk's product is small: BLAS threads would cost more than
        # they bring, as scikit-learn's own chunked reductions find.
        with pools.limit(limits=1, user_api="blas"):
            for rows in chunks(X.shape[0], max(X.shape[1], self.center_labels_.size)):
                chunk = X[rows]
                chunk = self._space.map(chunk.toarray() if issparse(chunk) else chunk)
                nearest = self._space.nearest(self._mapped_centers, chunk)
                labels[rows] = self.center_labels_[nearest]
        return labels

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # The refinement takes sparse points; the clusterer decides.
        tags.input_tags.sparse = get_tags(self._clusterer()).input_tags.sparse
        return tags


class _SparsePoints:
    """A sparse `X` as the refinement reads it: the tables from sparse sums,
    the noise rows densified and mapped a chunk at a time."""

    def __init__(self, X: Any, space: MetricSpace, factor: float = 1.0) -> None:
        self.X, self.space, self.factor = X, space, factor
        self.n, self.d = X.shape

    def tables(self, labels: npt.NDArray[np.int32]) -> tuple[Any, Any, None, Any]:
        keys, centers = _centroids(self.X, labels)
        counts = np.bincount(np.searchsorted(keys, labels[labels != -1]), minlength=keys.size)
        return keys, counts, None, self.space.map(centers) * self.factor

    def rows(self, index: npt.NDArray[np.intp]) -> _DensifiedRows:
        return _DensifiedRows(self.X[index], self.space, self.factor)

    def largest(self) -> float:
        return _DensifiedRows(self.X, self.space, self.factor).largest()

    def scaled(self, factor: float) -> _SparsePoints:
        return _SparsePoints(self.X, self.space, self.factor * factor)


class _DensifiedRows:
    """Sparse rows that slice into dense, mapped, scaled rows."""

    def __init__(self, X: Any, space: MetricSpace, factor: float) -> None:
        self.X, self.space, self.factor = X, space, factor
        self.shape = X.shape
        self.size = X.shape[0] * X.shape[1]

    def __getitem__(self, rows: slice) -> npt.NDArray[np.float64]:
        dense = np.ascontiguousarray(self.space.map(self.X[rows].toarray()))
        return dense * self.factor if self.factor != 1.0 else dense

    def largest(self) -> float:
        largest = 0.0
        for rows in chunks(self.shape[0], self.shape[1]):
            block = self[rows]
            if block.size:
                largest = max(largest, float(block.max()), -float(block.min()))
        return largest


def _centroids(
    X: Any, labels: npt.NDArray[np.int32]
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
    """The labels other than -1, ascending, and the mean of each label's rows."""
    if not issparse(X):
        # The refinement's own means, so that predict measures the centroids it used.
        keys, _, _, centers = label_tables(X, labels)
        return keys, centers
    keys = np.unique(labels[labels != -1]).astype(np.int32)
    if keys.size == 0:
        return keys, np.empty((0, X.shape[1]))
    from scipy.sparse import csr_array

    members = labels != -1
    code = np.searchsorted(keys, labels[members])
    indicator = csr_array(
        (np.ones(code.size), (code, np.flatnonzero(members))), shape=(keys.size, X.shape[0])
    )
    sums = (indicator @ X).toarray()
    return keys, sums / np.bincount(code, minlength=keys.size)[:, None]


def _clusterer_labels(estimator: Any, n: int) -> npt.NDArray[Any]:
    """The fitted clusterer's ``labels_``, checked to be 32-bit labels, one per sample."""
    labels = getattr(estimator, "labels_", None)
    if labels is None:
        raise TypeError(
            f"estimator must set labels_ when fitted, as HDBSCAN, DBSCAN and OPTICS do; "
            f"{estimator!r} has no labels_"
        )
    labels = np.asarray(labels)
    if labels.shape != (n,):
        raise ValueError(
            f"the labels_ of {estimator!r} must hold one label per sample ({n}), "
            f"got shape {labels.shape}"
        )
    if labels.dtype.kind not in "iu":
        raise TypeError(
            f"the labels_ of {estimator!r} must be integers, got dtype {labels.dtype}"
        )
    bad = first_outside_int32(labels)
    if bad is not None:
        raise ValueError(
            f"the labels_ of {estimator!r} must fit in 32 bits, got the label {bad}"
        )
    return labels

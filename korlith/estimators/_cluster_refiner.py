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
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils.validation import check_is_fitted, validate_data

from korlith._validation import INT32, first_outside_int32
from korlith.api import refine_clusters
from korlith.estimators._chunking import chunks
from korlith.estimators._metric_space import MetricSpace

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["ClusterRefiner"]


class ClusterRefiner(ClusterMixin, BaseEstimator):
    """Density clustering tidied by ``cluster_refine``: noise absorbed, small clusters merged.

    `fit` fits a clone of `estimator` (any clusterer that leaves
    ``labels_``, such as HDBSCAN, DBSCAN or OPTICS) and hands its labels to
    korlith's ``cluster_refine``: every cluster labelled below `threshold`
    joins the remaining cluster with the nearest centroid, and then every
    noise point (label -1) joins the cluster whose centroid lies nearest to
    it.

    Parameters
    ----------
    estimator : estimator object, default=None
        The clusterer whose labels are refined; it is cloned, never fitted
        itself.  None means :class:`~sklearn.cluster.HDBSCAN` with its
        defaults.
    threshold : int, default=-1
        Clusters whose label is below it are merged into the nearest cluster
        at or above it; the default merges nothing.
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
        The refined label of every training sample; -1 only where the
        clusterer found no cluster at all.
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
    overflow to infinity.  It works through the queries in chunks, so its
    memory does not grow with their number.  A training sample's prediction
    may differ from its entry in `labels_`, since a density cluster need not
    be the set of points nearest to its centroid.

    A sparse `X` goes to the clusterer as it is.  The refinement itself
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
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "estimator": [HasMethods(["fit"]), None],
        "threshold": [Interval(Integral, INT32.min, INT32.max, closed="both")],
        "metric": [str],
        "p": [Interval(Integral, 1, INT32.max, closed="both")],
        "metric_params": [dict, None],
    }

    def __init__(
        self,
        estimator: Any = None,
        *,
        threshold: int = -1,
        metric: str = "minkowski",
        p: int = 2,
        metric_params: dict[str, Any] | None = None,
    ) -> None:
        self.estimator = estimator
        self.threshold = threshold
        self.metric = metric
        self.p = p
        self.metric_params = metric_params

    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X: Any, y: Any = None) -> ClusterRefiner:
        """Cluster `X` with a clone of `estimator` and refine its labels.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : None
            Ignored; present for API consistency.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        X = validate_data(self, X, dtype=np.float64, accept_sparse="csr")
        # Before the clusterer runs, which may take long.
        self._space = MetricSpace(self.metric, self.p, self.metric_params, X.shape[1])
        if self.estimator is None:
            from sklearn.cluster import HDBSCAN

            estimator = HDBSCAN()
        else:
            estimator = clone(self.estimator)
        self.estimator_ = estimator.fit(X)
        found = _clusterer_labels(estimator, X.shape[0])
        if issparse(X):
            self.labels_ = self._refine_sparse(X, found)
        else:
            self.labels_ = refine_clusters(
                self._space.map(X), found, metric=self._space.metric, p=self._space.p,
                threshold=self.threshold,
            )
        self.center_labels_, self.cluster_centers_ = _centroids(X, self.labels_)
        self._mapped_centers = self._space.map(self.cluster_centers_)
        return self

    def _refine_sparse(self, X: Any, found: npt.NDArray[Any]) -> npt.NDArray[np.int32]:
        """The refinement of a sparse `X`, on the dense rows it looks at.

        The merge step compares centroids only, so it runs on one point per
        cluster, its centroid; the noise step compares each noise point with
        the centroids after the merge, so it runs on those centroids and the
        noise points, a chunk of them at a time.
        """
        space = self._space
        found = found.astype(np.int32)
        keys, centers = _centroids(X, found)
        merged = refine_clusters(
            space.map(centers), keys, metric=space.metric, p=space.p, threshold=self.threshold
        )
        labels = found.copy()
        clustered = labels != -1
        labels[clustered] = merged[np.searchsorted(keys, labels[clustered])]
        keys, centers = _centroids(X, labels)
        mapped = space.map(centers)
        noise = np.flatnonzero(labels == -1)
        for rows in chunks(noise.size, X.shape[1]):
            points = space.map(X[noise[rows]].toarray())
            refined = refine_clusters(
                np.vstack([mapped, points]),
                np.concatenate([keys, np.full(points.shape[0], -1, dtype=np.int32)]),
                metric=space.metric, p=space.p,
            )
            labels[noise[rows]] = refined[keys.size:]
        return labels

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
        from threadpoolctl import threadpool_limits

        # Each chunk's product is small: BLAS threads would cost more than
        # they bring, as scikit-learn's own chunked reductions find.
        with threadpool_limits(limits=1, user_api="blas"):
            for rows in chunks(X.shape[0], max(X.shape[1], self.center_labels_.size)):
                chunk = X[rows]
                chunk = self._space.map(chunk.toarray() if issparse(chunk) else chunk)
                nearest = self._space.nearest(self._mapped_centers, chunk)
                labels[rows] = self.center_labels_[nearest]
        return labels

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


def _centroids(
    X: Any, labels: npt.NDArray[np.int32]
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
    """The labels other than -1, ascending, and the mean of each label's rows."""
    keys = np.unique(labels[labels != -1]).astype(np.int32)
    if keys.size == 0:
        return keys, np.empty((0, X.shape[1]))
    if issparse(X):
        from scipy.sparse import csr_array

        members = labels != -1
        code = np.searchsorted(keys, labels[members])
        indicator = csr_array(
            (np.ones(code.size), (code, np.flatnonzero(members))), shape=(keys.size, X.shape[0])
        )
        sums = (indicator @ X).toarray()
        return keys, sums / np.bincount(code, minlength=keys.size)[:, None]
    # The refinement's own mean, so that predict measures the centroids it used.
    centers = np.array([X[labels == key].mean(axis=0) for key in keys], dtype=np.float64)
    return keys, centers.reshape(keys.size, X.shape[1])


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

"""scikit-learn estimators over the native modules.

:class:`KNNLabelPropagation` is a semi-supervised classifier built on
``weighted_label_propagation`` over a k-nearest-neighbour graph;
:class:`ClusterRefiner` is a clustering meta-estimator that tidies the labels
of a density clustering with ``cluster_refine``.  Both follow scikit-learn's
estimator API, so they fit in a :class:`~sklearn.pipeline.Pipeline`, a
:class:`~sklearn.model_selection.GridSearchCV`, ``clone`` and pickling.

This module imports scikit-learn when it is imported; ``import korlith``
reaches it only when one of the estimators is first looked up.
"""

from __future__ import annotations

from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, ClusterMixin, _fit_context, clone
from sklearn.neighbors import NearestNeighbors
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from korlith._validation import INT32, distance_metric, first_outside_int32
from korlith.api import propagate_labels, refine_clusters
from korlith.graphs import GraphWrapper, graph_from_kneighbors

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["ClusterRefiner", "KNNLabelPropagation"]

class KNNLabelPropagation(ClassifierMixin, BaseEstimator):
    """Semi-supervised classifier: labels spread over a k-nearest-neighbour graph.

    `fit` links every sample to its `n_neighbors` nearest samples (the graph
    made symmetric, Euclidean distances as edge weights) and spreads the
    known labels over it with korlith's ``weighted_label_propagation``: sweep
    after sweep, each unlabelled sample takes the label whose labelled
    neighbours pull hardest, an edge of length ``d`` pulling with
    ``(1 / d)**2``.  Samples in a part of the graph that no label reaches are
    then labelled the way :meth:`predict` labels a new point, from the
    samples that were reached.

    As in scikit-learn's semi-supervised estimators, unlabelled samples are
    marked with the label -1 in ``y``.

    Parameters
    ----------
    n_neighbors : int, default=10
        Neighbours per sample, both in the graph and for :meth:`predict`.
        With fewer samples than that, every other training sample is a
        neighbour.
    max_iter : int, default=50000
        Largest number of propagation sweeps; 0 runs none, leaving every
        unlabelled sample to the nearest-neighbour vote.
    tol : float, default=1e-3
        Propagation stops after a sweep in which no sample's confidence (its
        winning pull) changed by `tol` or more.
    n_jobs : int, default=None
        Parallel jobs of the neighbour searches, as in
        :class:`~sklearn.neighbors.NearestNeighbors`.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The distinct labels of the labelled samples, sorted.
    transduction_ : ndarray of shape (n_samples,)
        The label given to every training sample; labelled samples keep
        their own.
    unreached_ : ndarray of bool, shape (n_samples,)
        Whether a sample lies where propagation brought no label, so that its
        entry in `transduction_` comes from the nearest-neighbour vote.
    n_features_in_ : int
        Number of features seen during `fit`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during `fit`, when `X` has feature names
        that are all strings.

    See Also
    --------
    sklearn.semi_supervised.LabelSpreading : Label spreading with a kNN or
        RBF kernel, by iterating a normalised graph Laplacian.
    sklearn.semi_supervised.LabelPropagation : Label propagation without
        clamping smoothing.
    korlith.api.propagate_labels : The propagation on a graph of your own.

    Notes
    -----
    A sample keeps the first label it is given, and a sweep sees the labels
    given earlier in the same sweep, so the result depends on the order of
    the samples, unlike LabelSpreading's fixed point.

    :meth:`predict` applies the propagation rule once to a new point and its
    `n_neighbors` nearest training samples, with their transduced labels:
    the label with the largest sum of ``(1 / d)**2`` wins, the label met
    first (nearest first) on equal sums, and a training sample at distance 0
    wins outright. :meth:`predict_proba` gives the normalised sums; a point
    that coincides with a training sample gets probability 1 for the
    predicted label.

    Examples
    --------
    Two groups on a line, one labelled sample in each:

    >>> import numpy as np
    >>> from korlith import KNNLabelPropagation
    >>> X = np.array([[0.0], [0.4], [1.0], [5.0], [5.5], [6.0]])
    >>> y = np.array([0, -1, -1, 1, -1, -1])
    >>> model = KNNLabelPropagation(n_neighbors=2).fit(X, y)
    >>> model.transduction_
    array([0, 0, 0, 1, 1, 1])
    >>> model.predict([[0.2], [4.0]])
    array([0, 1])
    >>> model.predict_proba([[2.8]]).round(3)
    array([[0.599, 0.401]])

    Labels may be strings; -1 still marks the unlabelled samples:

    >>> y = np.array(["small", -1, -1, "large", -1, -1], dtype=object)
    >>> KNNLabelPropagation(n_neighbors=2).fit(X, y).transduction_
    array(['small', 'small', 'small', 'large', 'large', 'large'], dtype=object)
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "n_neighbors": [Interval(Integral, 1, None, closed="left")],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_jobs": [None, Integral],
    }

    def __init__(
        self,
        n_neighbors: int = 10,
        *,
        max_iter: int = 50000,
        tol: float = 1e-3,
        n_jobs: int | None = None,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.max_iter = max_iter
        self.tol = tol
        self.n_jobs = n_jobs

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> KNNLabelPropagation:
        """Propagate the labels of `y` over the neighbour graph of `X`.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : array-like of shape (n_samples,)
            Labels, -1 for unlabelled samples; any other values (integers or
            strings) are classes.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        X, y = validate_data(self, X, y, accept_sparse="csr")
        unlabelled = _unlabelled_mask(y)
        known = y[~unlabelled]
        if known.size == 0:
            raise ValueError(
                f"y must hold at least one labelled sample, got {y.size} samples all labelled -1"
            )
        check_classification_targets(known)
        self.classes_, codes = np.unique(known, return_inverse=True)

        n = X.shape[0]
        labels = np.full(n, -1, dtype=np.int32)
        labels[~unlabelled] = codes
        k = min(self.n_neighbors, n - 1)
        self._neighbors = NearestNeighbors(
            n_neighbors=min(self.n_neighbors, n), n_jobs=self.n_jobs
        ).fit(X)
        if k > 0 and unlabelled.any():
            # Querying without X drops each sample itself by index, so that
            # duplicated samples still link to each other.
            dist, ind = self._neighbors.kneighbors(n_neighbors=k)
            connections, weights = graph_from_kneighbors(ind, dist)
            labels = propagate_labels(
                connections, labels, weights, max_iterations=self.max_iter, tolerance=self.tol
            )

        self.unreached_ = labels == -1
        if self.unreached_.any():
            reached = ~self.unreached_
            from_reached = NearestNeighbors(
                n_neighbors=min(self.n_neighbors, int(reached.sum())), n_jobs=self.n_jobs
            ).fit(X[reached])
            labels[self.unreached_] = _vote(from_reached, labels[reached], X[self.unreached_])[0]
        self._codes = labels
        self.transduction_ = self.classes_[labels]
        return self

    def predict(self, X: Any) -> npt.NDArray[Any]:
        """Label new samples from their nearest training samples.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Samples to label.

        Returns
        -------
        y : ndarray of shape (n_queries,)
            One label of `classes_` per sample.
        """
        codes, _ = self._predict_codes(X)
        result: npt.NDArray[Any] = self.classes_[codes]
        return result

    def predict_proba(self, X: Any) -> npt.NDArray[np.float64]:
        """Class probabilities: the normalised pulls of the nearest training samples.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Samples to score.

        Returns
        -------
        probabilities : ndarray of shape (n_queries, n_classes)
            Columns in the order of `classes_`; each row sums to 1.
        """
        _, proba = self._predict_codes(X)
        return proba

    def _predict_codes(self, X: Any) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse="csr", reset=False)
        return _vote(self._neighbors, self._codes, X, n_classes=self.classes_.size)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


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
    korlith.api.refine_clusters : The refinement on labels of your own.

    Notes
    -----
    :meth:`predict` gives a new point the label of the nearest centroid in
    `cluster_centers_`, measured with the same metric; on equal distances
    the smaller label wins, as in the refinement.  A training sample's
    prediction may differ from its entry in `labels_`, since a density
    cluster need not be the set of points nearest to its centroid.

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
    }

    def __init__(
        self,
        estimator: Any = None,
        *,
        threshold: int = -1,
        metric: str = "minkowski",
        p: int = 2,
    ) -> None:
        self.estimator = estimator
        self.threshold = threshold
        self.metric = metric
        self.p = p

    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X: Any, y: Any = None) -> ClusterRefiner:
        """Cluster `X` with a clone of `estimator` and refine its labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training samples.
        y : None
            Ignored; present for API consistency.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        X = validate_data(self, X, dtype=np.float64)
        if self.estimator is None:
            from sklearn.cluster import HDBSCAN

            estimator = HDBSCAN()
        else:
            estimator = clone(self.estimator)
        self.estimator_ = estimator.fit(X)
        found = _clusterer_labels(estimator, X.shape[0])
        self.labels_ = refine_clusters(
            X, found, metric=self.metric, p=self.p, threshold=self.threshold
        )
        self.center_labels_ = np.unique(self.labels_[self.labels_ != -1])
        self.cluster_centers_ = np.array(
            [X[self.labels_ == label].mean(axis=0) for label in self.center_labels_],
            dtype=np.float64,
        ).reshape(self.center_labels_.size, X.shape[1])
        return self

    def predict(self, X: Any) -> npt.NDArray[np.int32]:
        """Label new samples with the nearest refined cluster centroid.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Samples to label.

        Returns
        -------
        labels : ndarray of int32, shape (n_queries,)
            The label of the nearest centroid; -1 if the fit left no cluster.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        labels = np.full(X.shape[0], -1, dtype=np.int32)
        if self.center_labels_.size == 0 or X.shape[0] == 0:
            return labels
        metric = distance_metric(self.metric, self.p)
        # Centroids first, as the refinement measures them; a NaN distance
        # never counts as near.
        dist = np.asarray(metric.pairwise(self.cluster_centers_, X), dtype=np.float64).T
        dist = np.where(np.isnan(dist), np.inf, dist)
        # argmin keeps the first of equal minima: the smaller label.
        nearest = np.argmin(dist, axis=1)
        found = np.isfinite(dist[np.arange(X.shape[0]), nearest])
        labels[found] = self.center_labels_[nearest[found]]
        return labels


# ----------------------------------------------------------------- helpers


def _unlabelled_mask(y: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where `y` holds the unlabelled marker -1, whatever the label dtype."""
    if y.dtype.kind in "iuf":
        return np.asarray(y == -1)
    if y.dtype.kind == "O":
        # Compared one by one: string labels beside integer -1s.
        return np.fromiter(
            (not isinstance(v, str) and bool(v == -1) for v in y), dtype=bool, count=y.size
        )
    # A string or bytes array cannot hold the integer -1.
    return np.zeros(y.shape, dtype=bool)


def _vote(
    neighbors: Any,
    codes: npt.NDArray[np.int32],
    X: Any,
    n_classes: int | None = None,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
    """Label codes of the rows of `X` from their neighbours among the fitted samples.

    The winner comes from one sweep of the propagation itself, over a graph in
    which every query links to its nearest fitted samples, all labelled, so
    predictions follow exactly the rule that labelled the training graph.
    Returns the codes and, when `n_classes` is given, the normalised pulls.
    """
    n_fit = codes.size
    n_query = X.shape[0]
    k = min(neighbors.n_neighbors, n_fit)
    if n_query == 0:
        return np.empty(0, dtype=np.int32), np.empty((0, n_classes or 0), dtype=np.float64)
    dist, ind = neighbors.kneighbors(X, n_neighbors=k)
    # Each query row starts after the fitted samples' empty rows.
    indptr = np.concatenate(
        [np.zeros(n_fit, dtype=np.int64), np.arange(0, n_query * k + 1, k, dtype=np.int64)]
    )
    connections = GraphWrapper(indptr, ind.ravel().astype(np.int64))
    weights = GraphWrapper(indptr, dist.ravel().astype(np.float32))
    start = np.concatenate([codes, np.full(n_query, -1, dtype=np.int32)])
    winners = propagate_labels(connections, start, weights, max_iterations=1)[n_fit:]
    if n_classes is None:
        return winners, np.empty((n_query, 0), dtype=np.float64)

    # The same float32 distances the sweep saw, so the pulls match its sums.
    with np.errstate(divide="ignore"):
        pull = (1.0 / dist.astype(np.float32).astype(np.float64)) ** 2
    sums = np.zeros((n_query, n_classes), dtype=np.float64)
    np.add.at(sums, (np.arange(n_query)[:, None], codes[ind]), pull)
    totals = sums.sum(axis=1)
    # A query on top of a training sample (an infinite pull), or so far from
    # all of them that every pull underflows, is sure of the winner.
    certain = ~np.isfinite(totals) | (totals == 0.0)
    sums[certain] = 0.0
    sums[certain, winners[certain]] = 1.0
    totals[certain] = 1.0
    return winners, sums / totals[:, None]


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

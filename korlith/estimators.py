"""scikit-learn estimators over the native modules.

:class:`KNNLabelPropagation` is a semi-supervised classifier built on
:func:`korlith.api.propagate_labels` (the rule of
``weighted_label_propagation``) over a k-nearest-neighbour graph;
:class:`ClusterRefiner` is a clustering meta-estimator that tidies the labels
of a density clustering with ``cluster_refine``.  Both follow scikit-learn's
estimator API, so they fit in a :class:`~sklearn.pipeline.Pipeline`, a
:class:`~sklearn.model_selection.GridSearchCV`, ``clone`` and pickling.

This module imports scikit-learn and SciPy when it is imported; ``import
korlith`` reaches it only when one of the estimators is first looked up.
pynndescent, for approximate neighbours, is imported on first use.
"""

from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

import numpy as np
from scipy.sparse import issparse
from sklearn.base import BaseEstimator, ClassifierMixin, ClusterMixin, _fit_context, clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.neighbors import NearestNeighbors
from sklearn.utils._param_validation import HasMethods, Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from korlith._validation import INT32, distance_metric, first_outside_int32
from korlith.api import refine_clusters
from korlith.graphs import symmetric_neighbour_rows

if TYPE_CHECKING:
    from collections.abc import Iterator

    import numpy.typing as npt

__all__ = ["ClusterRefiner", "KNNLabelPropagation"]

class KNNLabelPropagation(ClassifierMixin, BaseEstimator):
    """Semi-supervised classifier: labels spread over a k-nearest-neighbour graph.

    `fit` links every sample to its `n_neighbors` nearest samples (the graph
    made symmetric, distances as edge weights) and spreads the known labels
    over it with :func:`korlith.api.propagate_labels`: each unlabelled
    sample takes the label whose labelled neighbours pull hardest, an edge of
    length ``d`` pulling with ``(1 / d)**2``, and keeps the first label it
    gets.  Samples in a part of the graph that no label reaches are then
    labelled the way :meth:`predict` labels a new point, from the samples
    that were reached.

    As in scikit-learn's semi-supervised estimators, unlabelled samples are
    marked with the label -1 in ``y``.

    Parameters
    ----------
    n_neighbors : int, default=10
        Neighbours per sample, both in the graph and for :meth:`predict`.
        With fewer samples than that, every other training sample is a
        neighbour.
    order : {"nearest", "index"}, default="nearest"
        The order in which the propagation visits the samples.  "nearest"
        visits them by their distance from the labelled set along the graph
        (the shortest path from any labelled sample, ties by index), so every
        sample that a label can reach is labelled in the first sweep, from
        neighbours that are already labelled, and the result does not depend
        on the order of the rows of `X`.  "index" visits them in row order.
    metric : str or callable, default="minkowski"
        The distance of the neighbour search, as in
        :class:`~sklearn.neighbors.NearestNeighbors`.  "precomputed" takes
        `X` as a sparse graph of distances (for instance the output of
        :class:`~sklearn.neighbors.KNeighborsTransformer` with
        ``mode="distance"``), each row holding a sample's distances to the
        training samples it links to; the `n_neighbors` nearest stored ones
        are used, and a stored zero is an edge of length 0.  :meth:`predict`
        then takes the distances from the queries to the training samples.
    p : float, default=2
        Order of the Minkowski metric (2 is Euclidean, 1 Manhattan).
    metric_params : dict, default=None
        Further keyword arguments of the metric.
    neighbors : {"exact", "approximate"}, default="exact"
        "approximate" finds the neighbours of dense Euclidean data with
        pynndescent's nearest-neighbour descent (``pip install korlith[ann]``),
        which is many times faster than an exact search from some 10**5
        samples on and finds 95-98% of the true neighbours.  Below 4096
        samples the search stays exact.  `n_jobs` None means one thread
        here too.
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
    n_iter_ : int
        Number of sweeps the propagation ran.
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
    given earlier in the same sweep.  With ``order="index"`` the result
    therefore depends on the order of the samples, unlike LabelSpreading's
    fixed point; ``order="nearest"`` labels each sample only once its nearer
    neighbours along the graph are labelled.  When `max_iter` sweeps end
    before the propagation settles, `fit` warns with a
    :class:`~sklearn.exceptions.ConvergenceWarning`, as LabelSpreading does.

    :meth:`predict` applies the propagation rule once to a new point and its
    `n_neighbors` nearest training samples, with their transduced labels:
    the label with the largest sum of ``(1 / d)**2`` wins, the label met
    first (nearest first) on equal sums, and a training sample at distance 0
    wins outright. :meth:`predict_proba` gives the normalised sums; a point
    that coincides with a training sample gets probability 1 for the
    predicted label.  Both cost O(`n_neighbors`) per query once its
    neighbours are found.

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
    >>> model.n_iter_
    2
    >>> model.predict([[0.2], [4.0]])
    array([0, 1])
    >>> model.predict_proba([[2.8]]).round(3)
    array([[0.599, 0.401]])

    Labels may be strings; -1 still marks the unlabelled samples, in an
    array of dtype object:

    >>> y = np.array(["small", -1, -1, "large", -1, -1], dtype=object)
    >>> KNNLabelPropagation(n_neighbors=2).fit(X, y).transduction_
    array(['small', 'small', 'small', 'large', 'large', 'large'], dtype=object)

    Any neighbour search plugs in through a distance graph:

    >>> from sklearn.neighbors import KNeighborsTransformer
    >>> from sklearn.pipeline import make_pipeline
    >>> pipe = make_pipeline(
    ...     KNeighborsTransformer(n_neighbors=2, mode="distance"),
    ...     KNNLabelPropagation(n_neighbors=2, metric="precomputed"),
    ... )
    >>> pipe.fit(X, [0, -1, -1, 1, -1, -1]).predict([[0.2], [4.0]])
    array([0, 1])
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "n_neighbors": [Interval(Integral, 1, None, closed="left")],
        "order": [StrOptions({"nearest", "index"})],
        "metric": [str, callable],
        "p": [Interval(Real, 0, None, closed="right")],
        "metric_params": [dict, None],
        "neighbors": [StrOptions({"exact", "approximate"})],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_jobs": [None, Integral],
    }

    def __init__(
        self,
        n_neighbors: int = 10,
        *,
        order: str = "nearest",
        metric: str | Any = "minkowski",
        p: float = 2,
        metric_params: dict[str, Any] | None = None,
        neighbors: str = "exact",
        max_iter: int = 50000,
        tol: float = 1e-3,
        n_jobs: int | None = None,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.order = order
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.neighbors = neighbors
        self.max_iter = max_iter
        self.tol = tol
        self.n_jobs = n_jobs

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any) -> KNNLabelPropagation:
        """Propagate the labels of `y` over the neighbour graph of `X`.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training samples; with ``metric="precomputed"``, a sparse graph
            (or a dense matrix) of distances, shape (n_samples, n_samples).
        y : array-like of shape (n_samples,)
            Labels, -1 for unlabelled samples; any other values (integers or
            strings) are classes.  Strings beside -1 need an array of dtype
            object, since NumPy would turn -1 into the string "-1".

        Returns
        -------
        self : object
            The fitted estimator.
        """
        self._check_search()
        X, y = validate_data(self, X, y, accept_sparse="csr")
        _check_targets(y)
        unlabelled = _unlabelled_mask(y)
        known = y[~unlabelled]
        if known.size == 0:
            raise ValueError(
                f"y must hold at least one labelled sample, got {y.size} samples all labelled -1"
            )
        check_classification_targets(known)
        try:
            self.classes_, codes = np.unique(known, return_inverse=True)
        except TypeError:
            kinds = sorted({type(v).__name__ for v in known})
            raise ValueError(
                f"y must hold labels of one kind that can be sorted, got {', '.join(kinds)}"
            ) from None

        n = X.shape[0]
        labels = np.full(n, -1, dtype=np.int32)
        labels[~unlabelled] = codes
        k = min(self.n_neighbors, n - 1)
        self._search = _NeighbourSearch(self, min(self.n_neighbors, n)).fit(X)
        dist, ind = self._search.kneighbors(None, k)
        graph = _symmetric_graph(ind, dist, n)

        if self.order == "nearest":
            from scipy.sparse.csgraph import dijkstra

            hops = dijkstra(graph, directed=True, indices=np.flatnonzero(~unlabelled),
                            min_only=True)
            reachable = np.isfinite(hops)
            # Nearest first, ties by index; unreachable samples (at infinity) last.
            visit = np.lexsort((np.arange(n), hops))
        else:
            from scipy.sparse.csgraph import connected_components

            _, component = connected_components(graph, directed=False)
            reachable = np.isin(component, component[~unlabelled])
            visit = None
        found, self.n_iter_, converged = _propagate(graph, labels, visit, self.max_iter,
                                                    self.tol)
        if self.max_iter > 0 and not converged:
            # Worded as LabelSpreading words it, plus what it cost here.
            missed = int((reachable & (found == -1)).sum())
            warnings.warn(
                f"max_iter={self.max_iter} was reached without convergence."
                + (f" {missed} samples that more sweeps would reach got the "
                   "nearest-neighbour vote instead." if missed else ""),
                ConvergenceWarning,
                stacklevel=2,
            )
        labels = found

        self.unreached_ = labels == -1
        if self.unreached_.any():
            labels[self.unreached_] = self._vote_from_reached(X, labels)
        self._codes = labels
        self.transduction_ = self.classes_[labels]
        return self

    def predict(self, X: Any) -> npt.NDArray[Any]:
        """Label new samples from their nearest training samples.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Samples to label; with ``metric="precomputed"``, their distances
            to the training samples, shape (n_queries, n_samples).

        Returns
        -------
        y : ndarray of shape (n_queries,)
            One label of `classes_` per sample.
        """
        codes, _ = self._predict_codes(X, proba=False)
        result: npt.NDArray[Any] = self.classes_[codes]
        return result

    def predict_proba(self, X: Any) -> npt.NDArray[np.float64]:
        """Class probabilities: the normalised pulls of the nearest training samples.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Samples to score; with ``metric="precomputed"``, their distances
            to the training samples, shape (n_queries, n_samples).

        Returns
        -------
        probabilities : ndarray of shape (n_queries, n_classes)
            Columns in the order of `classes_`; each row sums to 1.
        """
        _, proba = self._predict_codes(X, proba=True)
        return proba

    def _predict_codes(
        self, X: Any, proba: bool
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
        check_is_fitted(self)
        X = validate_data(self, X, accept_sparse="csr", reset=False)
        dist, ind = self._search.kneighbors(X, self._search.n_neighbors)
        return _vote(dist, ind, self._codes, self.classes_.size, proba)

    def _check_search(self) -> None:
        """The neighbour options that only make sense together, checked before any work."""
        if self.neighbors == "approximate":
            if self.metric == "precomputed":
                raise ValueError(
                    "neighbors='approximate' searches the samples themselves; "
                    "metric='precomputed' already gives the neighbours"
                )
            if not _is_euclidean(self.metric, self.p, self.metric_params):
                raise ValueError(
                    "neighbors='approximate' measures Euclidean distances only, got "
                    f"metric={self.metric!r}, p={self.p!r}, metric_params={self.metric_params!r}"
                )

    def _vote_from_reached(self, X: Any, labels: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]:
        """The vote of the reached samples for the unreached ones."""
        reached = labels != -1
        unreached = ~reached
        if self.metric == "precomputed":
            rows = X[unreached][:, reached]
            dist, ind = _graph_rows(rows, self._search.n_neighbors, drop_self=False)
        else:
            search = _NeighbourSearch(self, min(self.n_neighbors, int(reached.sum())))
            dist, ind = search.fit(X[reached]).kneighbors(X[unreached], search.n_neighbors)
        codes, _ = _vote(dist, ind, labels[reached], self.classes_.size, proba=False)
        # A sample with no stored distance to any reached one (only possible
        # with a precomputed graph) takes the most common reached label.
        alone = (ind < 0).all(axis=1)
        codes[alone] = np.bincount(labels[reached]).argmax()
        return codes

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        tags.input_tags.pairwise = self.metric == "precomputed"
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
        self._space = _MetricSpace(self.metric, self.p, self.metric_params, X.shape[1])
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
        for rows in _chunks(noise.size, X.shape[1]):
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
            for rows in _chunks(X.shape[0], max(X.shape[1], self.center_labels_.size)):
                chunk = X[rows]
                chunk = self._space.map(chunk.toarray() if issparse(chunk) else chunk)
                nearest = self._space.nearest(self._mapped_centers, chunk)
                labels[rows] = self.center_labels_[nearest]
        return labels

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


# ----------------------------------------------------------------- helpers

# Entries of float64 scratch per chunk of queries (8 MiB): small enough to
# stay in cache, large enough that the BLAS and NumPy calls dominate.
_CHUNK_ENTRIES = 1 << 20

# Below this many samples an approximate search saves nothing.
_APPROXIMATE_FROM = 4096


def _chunks(n: int, width: int) -> Iterator[slice]:
    """Slices of ``range(n)`` whose rows times `width` stay within one chunk."""
    step = max(1, _CHUNK_ENTRIES // max(width, 1))
    for start in range(0, n, step):
        yield slice(start, min(start + step, n))


def _check_targets(y: npt.NDArray[Any]) -> None:
    """Refuse the label vectors whose unlabelled marker was lost or is missing."""
    if y.dtype.kind in "US" and (y == y.dtype.type("-1")).any():
        raise ValueError(
            "y holds the string '-1': NumPy turns a list that mixes string labels and "
            "the integer -1 into strings. Mark unlabelled samples with the integer -1 in "
            "an array of dtype object, e.g. np.array(y, dtype=object)"
        )
    if y.dtype.kind == "O":
        missing = np.fromiter((v is None for v in y), dtype=bool, count=y.size)
        if missing.any():
            raise ValueError(
                f"y holds None at sample {int(np.argmax(missing))}; give every sample a "
                "label, -1 for the unlabelled ones"
            )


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


def _is_euclidean(metric: Any, p: Any, metric_params: dict[str, Any] | None) -> bool:
    if metric_params:
        return False
    return metric in ("euclidean", "l2") or (metric == "minkowski" and p == 2)


class _NeighbourSearch:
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

    def fit(self, X: Any) -> _NeighbourSearch:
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
                return _graph_rows(train, k, drop_self=True)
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
            dist, ind = _graph_rows(X, k, drop_self=False)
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
                     for rows in _chunks(X.shape[0], X.shape[1])]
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


def _graph_rows(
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


def _symmetric_graph(
    ind: npt.NDArray[Any], dist: npt.NDArray[Any], n: int
) -> Any:
    """The symmetric neighbour graph as a CSR array of float32 distances
    (see :func:`korlith.graphs.symmetric_neighbour_rows`)."""
    from scipy.sparse import csr_array

    indptr, indices, distances = symmetric_neighbour_rows(ind, dist)
    return csr_array((distances, indices, indptr), shape=(n, n))


def _propagate(
    graph: Any,
    labels: npt.NDArray[np.int32],
    visit: npt.NDArray[np.int64] | None,
    max_iter: int,
    tol: float,
) -> tuple[npt.NDArray[np.int32], int, bool]:
    """The propagation over `graph` with the nodes visited in the order `visit`.

    The sweep visits nodes by index, so the graph is relabelled (node
    ``visit[j]`` becomes node j, rows sorted by the new indices) and the
    labels relabelled back afterwards; None keeps the row order.  Returns
    the labels, the number of sweeps and whether they stopped by themselves.
    """
    from scipy.sparse import csr_array

    if visit is None:
        return _sweeps(graph, labels.copy(), max_iter, tol)
    n = labels.size
    indptr = np.asarray(graph.indptr, dtype=np.int64)
    degree = np.diff(indptr)[visit]
    new_indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(degree, out=new_indptr[1:])
    source = np.repeat(indptr[:-1][visit] - new_indptr[:-1], degree)
    source += np.arange(source.size)
    inverse = np.empty(n, dtype=np.int64)
    inverse[visit] = np.arange(n)
    cols = inverse[graph.indices[source]]
    order = np.lexsort((cols, np.repeat(np.arange(n), degree)))
    # Built from its arrays, so the stored zeros of duplicated samples stay.
    permuted = csr_array((graph.data[source][order], cols[order], new_indptr), shape=(n, n))
    found, n_iter, converged = _sweeps(permuted, labels[visit], max_iter, tol)
    return found[inverse], n_iter, converged


def _sweeps(
    graph: Any, labels: npt.NDArray[np.int32], max_iter: int, tol: float
) -> tuple[npt.NDArray[np.int32], int, bool]:
    """The native propagation over the canonical CSR `graph`, into `labels`:
    the labels, the sweeps run and whether they stopped by themselves."""
    from korlith._kernels import csr_propagate

    n_iter, converged = csr_propagate(graph.indptr, graph.indices, graph.data, labels,
                                      max_iterations=max_iter, tolerance=tol)
    return labels, n_iter, converged


def _vote(
    dist: npt.NDArray[np.float64],
    ind: npt.NDArray[np.int64],
    codes: npt.NDArray[np.int32],
    n_classes: int,
    proba: bool,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
    """The propagation rule applied once to each query and its neighbours.

    `dist` and `ind` are the queries' neighbours among the fitted samples,
    nearest first (index -1 for none), `codes` the fitted samples' class
    codes.  Each neighbour pulls with ``(1 / d)**2`` on the float32 distance
    the graph would hold, summed in neighbour order in float64; the largest
    sum wins, the class met first on equal sums.  Returns the winning codes
    and, when `proba`, the normalised sums.
    """
    q, k = ind.shape
    valid = ind >= 0
    neighbour_codes = np.where(valid, codes[np.where(valid, ind, 0)], -1)
    with np.errstate(divide="ignore"):
        pull = (1.0 / dist.astype(np.float32).astype(np.float64)) ** 2
    sums = np.zeros((q, n_classes))
    first = np.full((q, n_classes), k, dtype=np.int64)
    queries = np.arange(q)
    for j in range(k):
        ok = neighbour_codes[:, j] >= 0
        r, c = queries[ok], neighbour_codes[ok, j]
        sums[r, c] += pull[ok, j]
        first[r, c] = np.minimum(first[r, c], j)
    present = first < k
    best = np.where(present, sums, -np.inf).max(axis=1, initial=-np.inf)
    tied = np.where(present & (sums == best[:, None]), first, k + 1)
    winners: npt.NDArray[np.int32] = tied.argmin(axis=1).astype(np.int32)
    if not proba:
        return winners, sums
    totals = sums.sum(axis=1)
    # A query on top of a training sample (an infinite pull), or so far from
    # all of them that every pull underflows, is sure of the winner.
    certain = ~np.isfinite(totals) | (totals == 0.0)
    sums[certain] = 0.0
    sums[certain, winners[certain]] = 1.0
    totals[certain] = 1.0
    return winners, sums / totals[:, None]


class _MetricSpace:
    """The refinement's metric, with its parameters turned into a map of the points.

    The native refinement takes a metric name and a Minkowski order only.
    The metrics with parameters that it cannot take are a fixed linear map
    followed by a plain metric: "seuclidean" scales each feature by
    ``1 / sqrt(V)``, "mahalanobis" maps by the Cholesky factor of ``VI``,
    a weighted "minkowski" scales by ``w**(1 / p)``.  Points and centroids
    go through the map and then the plain metric.
    """

    def __init__(
        self, metric: str, p: int, metric_params: dict[str, Any] | None, n_features: int
    ) -> None:
        # DistanceMetric takes its vectors and matrices as arrays only.
        params = {
            name: np.asarray(value, dtype=np.float64) if isinstance(value, list | tuple) else value
            for name, value in (metric_params or {}).items()
        }
        self.metric, self.p = metric, p
        self.scale: npt.NDArray[np.float64] | None = None
        self.matrix: npt.NDArray[np.float64] | None = None
        try:
            distance_metric(metric, p, params)
        except (TypeError, ValueError) as error:
            needs = {"seuclidean": "{'V': ...}", "mahalanobis": "{'VI': ...} or {'V': ...}"}
            hint = f"; it needs metric_params={needs[metric]}" if metric in needs else ""
            raise ValueError(
                f"metric={metric!r} with metric_params={metric_params!r} is not usable: "
                f"{error}{hint}"
            ) from None
        if not params:
            self.plain = distance_metric(metric, p)
            return
        if metric == "seuclidean" and set(params) == {"V"}:
            V = self._vector(params["V"], "V", n_features)
            self.scale = 1.0 / np.sqrt(V)
            self.metric, self.p = "euclidean", 2
        elif metric == "mahalanobis" and len(params) == 1 and set(params) <= {"V", "VI"}:
            name, value = next(iter(params.items()))
            M = np.asarray(value, dtype=np.float64)
            if M.shape != (n_features, n_features):
                raise ValueError(
                    f"metric_params[{name!r}] must have shape ({n_features}, {n_features}) "
                    f"for {n_features} features, got {M.shape}"
                )
            try:
                VI = np.linalg.inv(M) if name == "V" else M
                self.matrix = np.linalg.cholesky((VI + VI.T) / 2)
            except np.linalg.LinAlgError:
                raise ValueError(
                    f"metric_params[{name!r}] must be symmetric positive definite"
                ) from None
            self.metric, self.p = "euclidean", 2
        elif metric == "minkowski" and set(params) == {"w"}:
            w = self._vector(params["w"], "w", n_features, positive=False)
            self.scale = w ** (1.0 / p)
        else:
            raise ValueError(
                f"metric_params are taken for 'seuclidean' (V), 'mahalanobis' (V or VI) "
                f"and 'minkowski' (w) only, got metric={metric!r} with "
                f"metric_params={metric_params!r}"
            )
        self.plain = distance_metric(self.metric, self.p)

    @staticmethod
    def _vector(value: Any, name: str, n: int, positive: bool = True) -> npt.NDArray[np.float64]:
        v = np.asarray(value, dtype=np.float64)
        if v.shape != (n,):
            raise ValueError(
                f"metric_params[{name!r}] must hold one value per feature ({n}), got shape "
                f"{v.shape}"
            )
        if (v <= 0).any() if positive else (v < 0).any():
            raise ValueError(
                f"metric_params[{name!r}] must be {'positive' if positive else 'non-negative'}"
            )
        return v

    def map(self, X: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        """The points as the plain metric measures them (dense input)."""
        if self.scale is not None:
            return np.ascontiguousarray(X * self.scale)
        if self.matrix is not None:
            return np.ascontiguousarray(X @ self.matrix)
        return X

    def nearest(
        self, centers: npt.NDArray[np.float64], X: npt.NDArray[np.float64]
    ) -> npt.NDArray[np.int64]:
        """The index of each row's nearest centre; the first of equal distances."""
        exact = np.ones(X.shape[0], dtype=bool)
        found = np.zeros(X.shape[0], dtype=np.int64)
        if self.metric in ("euclidean", "l2") or (self.metric == "minkowski" and self.p == 2):
            # Squared distances through one matrix product, as
            # pairwise_distances_argmin does.  They carry a rounding error,
            # so a row is settled only when a single centre lies within the
            # error bound of its minimum; the rest are measured exactly.
            norms = np.einsum("ij,ij->i", centers, centers)
            squared = X @ (-2.0 * centers.T)
            squared += norms
            found = squared.argmin(axis=1)
            least = squared[np.arange(X.shape[0]), found]
            x_norms = np.einsum("ij,ij->i", X, X)
            bound = (
                4 * (X.shape[1] + 4) * np.finfo(np.float64).eps
                * (np.sqrt(x_norms) + np.sqrt(norms.max())) ** 2
            )
            with np.errstate(invalid="ignore"):
                near = (squared <= (least + 2 * bound)[:, None]).sum(axis=1)
            exact = (near != 1) | ~np.isfinite(bound + least)
        if exact.any():
            dist = np.asarray(self.plain.pairwise(X[exact], centers), dtype=np.float64)
            # argmin's rule: the first of equal distances, infinite ones too;
            # a NaN distance never counts as near.
            found[exact] = np.where(np.isnan(dist), np.inf, dist).argmin(axis=1)
        return found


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

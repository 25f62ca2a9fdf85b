"""KNNLabelPropagation: labels spread over a k-nearest-neighbour graph.

The propagation itself is :func:`korlith.api.propagate_labels`' rule, run by
the array kernel over the symmetric neighbour graph; this module holds the
estimator, its label checks, the visiting order and the vote that labels the
samples no propagated label reaches, and new samples in :meth:`predict`.
"""

from __future__ import annotations

import warnings
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from korlith.estimators._neighbors import (
    NeighbourSearch,
    graph_rows,
    is_euclidean,
    symmetric_graph,
)

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["KNNLabelPropagation"]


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
        self._search = NeighbourSearch(self, min(self.n_neighbors, n)).fit(X)
        dist, ind = self._search.kneighbors(None, k)
        graph = symmetric_graph(ind, dist, n)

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
            if not is_euclidean(self.metric, self.p, self.metric_params):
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
            dist, ind = graph_rows(rows, self._search.n_neighbors, drop_self=False)
        else:
            search = NeighbourSearch(self, min(self.n_neighbors, int(reached.sum())))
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

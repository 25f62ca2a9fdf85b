"""KNNLabelPropagation: labels spread over a k-nearest-neighbour graph.

Two rules label the graph.  The first-label rule is
:func:`korlith.api.propagate_labels`, run over the symmetric neighbour graph
in nearest-first (or row) order: each sample keeps the first label it gets.
The walk rule then lets a short random walk from every sample, absorbed at
the labelled samples, say where its mass ends, with each class's stops
weighed against how many labels it holds: an early wrong label of the first
rule does not stick where the classes overlap, and the first rule still
labels the samples the walk does not reach in its steps.  This module
holds the estimator, its label checks, both rules, the vote that labels the
samples no label reaches, and new samples in :meth:`predict`.
"""

from __future__ import annotations

import sys
import time
import warnings
from contextlib import contextmanager
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.exceptions import ConvergenceWarning, UndefinedMetricWarning
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

from korlith._validation import thread_count
from korlith.estimators._neighbors import (
    NeighbourSearch,
    csr_graph,
    graph_rows,
    is_euclidean,
    validation_options,
)

if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

    import numpy.typing as npt

__all__ = ["KNNLabelPropagation"]


class KNNLabelPropagation(ClassifierMixin, BaseEstimator):
    """Semi-supervised classifier: labels spread over a k-nearest-neighbour graph.

    `fit` links every sample to its `n_neighbors` nearest samples (the graph
    made symmetric, distances as edge weights) and spreads the known labels
    over it with :func:`korlith.api.propagate_labels`: each unlabelled
    sample takes the label whose labelled neighbours pull hardest, an edge of
    length ``d`` pulling with ``(1 / d)**2``, and keeps the first label it
    gets.  With ``mode="walk"`` (the default) a random walk of `walk_steps`
    steps then starts from every unlabelled sample, stepping to a neighbour
    with a chance in proportion to its pull and stopping at the first
    labelled sample it meets.  Each class's stops are scaled so that the
    classes' totals follow their labelled counts plus `class_mass`, each
    sample's stops become its shares (its first label where the walk meets
    no labelled sample in those steps), and every unlabelled sample then
    takes the class with the largest share averaged over its neighbours,
    weighted by their pulls.  Samples in a part of the graph that no label
    reaches are then labelled the way :meth:`predict` labels a new point,
    from the samples that were reached.

    As in scikit-learn's semi-supervised estimators, unlabelled samples are
    marked with the label -1 in ``y``.

    Parameters
    ----------
    n_neighbors : int, default=10
        Neighbours per sample, both in the graph and for :meth:`predict`.
        With fewer samples than that, every other training sample is a
        neighbour.
    mode : {"walk", "first"}, default="walk"
        "first" keeps the label the first-label propagation gives;
        "walk" lets the short absorbed walk decide where it meets labelled
        samples, which is more accurate wherever classes overlap in the
        graph (see the benchmark in the project's README).
    walk_steps : int, default=10
        Steps of the walk with ``mode="walk"``; each costs one product of
        the graph with the (n_samples, n_classes) table of the walk's mass.
        Short walks keep a sample's label local; a very long one tends to
        the harmonic solution of LabelPropagation.
    class_mass : float or None, default=20.0
        Class mass normalisation of the walk with ``mode="walk"``.  A class
        with more labelled samples stops more walks, whatever its true size,
        so each class's stops are scaled to make the classes' totals over the
        unlabelled samples proportional to their labelled counts plus
        `class_mass` each: 0 follows the labelled shares as they are, large
        values treat the classes as equal in size, and the default leans
        towards equal shares when labels are few and towards the labelled
        shares as they grow.  None leaves the stops as they are.
    order : {"nearest", "index"}, default="nearest"
        The order in which the first-label propagation visits the samples.  "nearest"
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
        "approximate" finds the neighbours of dense Euclidean data by a
        native nearest-neighbour descent, which is many times faster than an
        exact search from some 10**5 samples on and finds some 95% of the
        true neighbours.  Below 4096 samples the search stays exact.
        `n_jobs` None means one thread here too.
    max_iter : int, default=50000
        Largest number of propagation sweeps; 0 runs none, leaving every
        unlabelled sample to the nearest-neighbour vote.
    tol : float, default=1e-3
        Propagation stops after a sweep in which no sample's confidence (its
        winning pull) changed by `tol` or more.
    n_jobs : int, default=None
        Parallel jobs of the neighbour searches, as in
        :class:`~sklearn.neighbors.NearestNeighbors`, and threads of the
        walk's steps (whose result does not depend on them).
    verbose : int, default=0
        0 is silent; 1 prints each stage of `fit` (neighbours, order,
        propagation, walk, vote) with its time to standard error, and a
        progress line every few seconds within a long walk; 2 prints every
        walk step.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The distinct labels of the labelled samples, sorted.
    transduction_ : ndarray of shape (n_samples,)
        The label given to every training sample; labelled samples keep
        their own.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        Each sample's confidence in each class, rows summing to 1: with
        ``mode="walk"`` its neighbours' shares of the class-normalised walk
        stops, weighted by their pulls (a neighbour the walk did not reach
        counts for its first label), so that `transduction_` is the most
        probable class; with ``mode="first"``, and for samples no label
        reached, the normalised pulls of its graph neighbours' labels, as
        :meth:`predict_proba` gives them for a new point.  Labelled samples
        are sure of their own label.
    unreached_ : ndarray of bool, shape (n_samples,)
        Whether a sample lies where propagation brought no label, so that its
        entry in `transduction_` comes from the nearest-neighbour vote.
    n_iter_ : int
        Number of sweeps the first-label propagation ran.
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

    With ``mode="first"``, :meth:`predict` applies the propagation rule once
    to a new point and its `n_neighbors` nearest training samples, with
    their transduced labels: the label with the largest sum of
    ``(1 / d)**2`` wins, the label met first (nearest first) on equal sums,
    and a training sample at distance 0 wins outright. :meth:`predict_proba`
    gives the normalised sums; a point that coincides with a training sample
    gets probability 1 for the predicted label.  With ``mode="walk"`` a new
    point takes one more step of the walk: its probabilities are its
    neighbours' `label_distributions_`, weighted by the same normalised
    pulls (all the weight on the training samples at distance 0, if any),
    and the most probable class wins, the first in `classes_` on a tie.
    Both cost O(`n_neighbors` * n_classes) per query once its neighbours are
    found.

    :meth:`score` counts the samples of `y` that are labelled only, so that
    :class:`~sklearn.model_selection.GridSearchCV` with its default scoring
    works on semi-supervised targets.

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
    >>> model.label_distributions_.max(axis=1).round(2)
    array([1., 1., 1., 1., 1., 1.])

    Where the two groups touch, the confidence of the samples between them
    shows it:

    >>> line = np.array([[0.0], [1.0], [2.0], [2.5], [3.0], [4.0]])
    >>> ends = np.array([0, -1, -1, -1, -1, 1])
    >>> model = KNNLabelPropagation(n_neighbors=2).fit(line, ends)
    >>> model.transduction_
    array([0, 0, 1, 1, 1, 1])
    >>> model.label_distributions_[:, 0].round(2)
    array([1.  , 0.74, 0.43, 0.36, 0.31, 0.  ])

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
        "mode": [StrOptions({"walk", "first"})],
        "walk_steps": [Interval(Integral, 1, None, closed="left")],
        "class_mass": [Interval(Real, 0, None, closed="left"), None],
        "order": [StrOptions({"nearest", "index"})],
        "metric": [str, callable],
        "p": [Interval(Real, 0, None, closed="right")],
        "metric_params": [dict, None],
        "neighbors": [StrOptions({"exact", "approximate"})],
        "max_iter": [Interval(Integral, 0, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="left")],
        "n_jobs": [None, Integral],
        "verbose": ["verbose"],
    }

    def __init__(
        self,
        n_neighbors: int = 10,
        *,
        mode: str = "walk",
        walk_steps: int = 10,
        class_mass: float | None = 20.0,
        order: str = "nearest",
        metric: str | Any = "minkowski",
        p: float = 2,
        metric_params: dict[str, Any] | None = None,
        neighbors: str = "exact",
        max_iter: int = 50000,
        tol: float = 1e-3,
        n_jobs: int | None = None,
        verbose: int = 0,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.mode = mode
        self.walk_steps = walk_steps
        self.class_mass = class_mass
        self.order = order
        self.metric = metric
        self.p = p
        self.metric_params = metric_params
        self.neighbors = neighbors
        self.max_iter = max_iter
        self.tol = tol
        self.n_jobs = n_jobs
        self.verbose = verbose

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
        _check_raw_targets(y)
        X, y = validate_data(self, X, y, **validation_options(self, X))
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

        report = _Report(self.verbose)
        n = X.shape[0]
        n_classes = self.classes_.size
        labels = np.full(n, -1, dtype=np.int32)
        labels[~unlabelled] = codes
        k = min(self.n_neighbors, n - 1)
        with report.stage("neighbours", f"{n} samples, k={k}"):
            self._search = NeighbourSearch(self, min(self.n_neighbors, n)).fit(X)
            # Node i of the graph is sample order[i] (sample i where order is
            # None): everything up to the results runs on the nodes, and the
            # results are put back in sample order.
            graph, order = self._search.fitted_graph(k, renamed=self.order == "nearest")
        if order is not None:
            labels, unlabelled = labels[order], unlabelled[order]

        with report.stage("order", self.order):
            if self.order == "nearest":
                from korlith._kernels import nearest_first

                # Nearest first, ties by index; unreachable samples (at infinity) last.
                visit, hops = nearest_first(graph.indptr, graph.indices, graph.data,
                                            np.flatnonzero(~unlabelled),
                                            n_jobs=thread_count(self.n_jobs))
                if order is not None:
                    visit = _ties_by(order, visit, hops)
                reachable = np.isfinite(hops)
            else:
                from scipy.sparse.csgraph import connected_components

                _, component = connected_components(graph, directed=False)
                reachable = np.isin(component, component[~unlabelled])
                visit = None
        with report.stage("propagation", f"max_iter={self.max_iter}"):
            found, self.n_iter_, converged = _propagate(graph, labels, visit, self.max_iter,
                                                        self.tol, thread_count(self.n_jobs))
        report.note(f"propagation ran {self.n_iter_} sweeps, "
                    + ("settled" if converged or self.max_iter == 0 else "cut short"))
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

        unreached = labels == -1
        steps = _Steps(graph, thread_count(self.n_jobs))
        del graph
        # The node of each sample: the inverse of order.
        node_of = None if order is None else _inverse(order)
        if self.mode == "walk":
            with report.stage("walk", f"{self.walk_steps} steps over {n_classes} classes"):
                # Handed over without a name here, so that _settle can free it.
                labels, settled = _settle(
                    steps,
                    _walk(steps, ~unlabelled, labels, n_classes, self.walk_steps, report,
                          thread_count(self.n_jobs)),
                    labels, ~unlabelled, self.class_mass, thread_count(self.n_jobs), node_of)
        elif node_of is not None:
            labels = labels[node_of]
        # The labels are by sample from here on; `unreached` stays by node.
        self.unreached_ = unreached if node_of is None else unreached[node_of]
        # After the walk, so that the unreached samples get the label a model
        # of the reached ones, as they finally stand, would predict.
        if self.unreached_.any():
            with report.stage("vote", f"{int(self.unreached_.sum())} unreached samples"):
                labels[self.unreached_] = self._vote_from_reached(X, labels)
        if self.mode == "first" or self.unreached_.any():
            by_node = labels if order is None else labels[order]
            if self.mode == "walk":
                nodes = np.flatnonzero(unreached)
                settled[nodes if order is None else order[nodes]] = _distributions(
                    steps, by_node, n_classes, ~unreached)[nodes]
            else:
                settled = _distributions(steps, by_node, n_classes, ~unlabelled)
                if node_of is not None:
                    settled = settled[node_of]
        self.label_distributions_ = settled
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
        X = validate_data(self, X, reset=False, **validation_options(self, X))
        dist, ind = self._search.kneighbors(X, self._search.n_neighbors)
        if self.mode == "first":
            return _vote(dist, ind, self._codes, self.classes_.size, proba)
        # One more step of the walk, from each query.
        share = _shares(dist.astype(np.float32).astype(np.float64), ind >= 0)
        rows = self.label_distributions_[np.where(ind >= 0, ind, 0)]
        probabilities = np.einsum("qk,qkc->qc", share, rows)
        winners: npt.NDArray[np.int32] = probabilities.argmax(axis=1).astype(np.int32)
        return winners, probabilities

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """Accuracy on the labelled samples of `y`; those marked -1 are left out.

        This is what :class:`~sklearn.model_selection.GridSearchCV` and
        :func:`~sklearn.model_selection.cross_val_score` use by default, so a
        search over semi-supervised targets scores each fold on the labels it
        holds.  A fold with no labelled sample scores NaN, with an
        :class:`~sklearn.exceptions.UndefinedMetricWarning`; the search then
        ranks that candidate last, and says so.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Samples to label, as for :meth:`predict`.
        y : array-like of shape (n_samples,)
            True labels, -1 for the samples not to score.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the samples.

        Returns
        -------
        score : float
            The share of the labelled samples that :meth:`predict` labels
            right, or NaN when `y` holds no labelled sample.
        """
        from sklearn.metrics import accuracy_score

        _check_raw_targets(y)
        y = column_or_1d(y, warn=True)
        _check_targets(y)
        known = ~_unlabelled_mask(y)
        if not known.any():
            warnings.warn(
                f"y holds no labelled sample among its {y.size}, so there is nothing to "
                "score; the score is NaN",
                UndefinedMetricWarning,
                stacklevel=2,
            )
            return float("nan")
        if sample_weight is not None:
            sample_weight = np.asarray(sample_weight)[known]
        if known.all():
            return float(accuracy_score(y, self.predict(X), sample_weight=sample_weight))
        rows = np.flatnonzero(known)
        return float(accuracy_score(y[known], self.predict(_rows(X, rows)),
                                    sample_weight=sample_weight))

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
        # Distances are never negative, as KNeighborsClassifier says of them.
        tags.input_tags.positive_only = self.metric == "precomputed"
        tags.input_tags.allow_nan = self.metric == "nan_euclidean"
        return tags


def _rows(X: Any, rows: npt.NDArray[np.int64]) -> Any:
    """The rows of `X`, whatever it is: array, sparse matrix or DataFrame."""
    if hasattr(X, "iloc"):
        return X.iloc[rows]
    if hasattr(X, "shape") and hasattr(X, "__getitem__"):
        return X[rows]
    return np.asarray(X)[rows]


class _Report:
    """The stage lines of a verbose fit, on standard error."""

    # A stage that runs longer than this reports its progress.
    PROGRESS_EVERY = 2.0

    def __init__(self, verbose: int) -> None:
        self.verbose = verbose
        self._last = time.perf_counter()

    def note(self, text: str) -> None:
        if self.verbose:
            print(f"[KNNLabelPropagation] {text}", file=sys.stderr, flush=True)

    @contextmanager
    def stage(self, name: str, detail: str) -> Iterator[None]:
        if not self.verbose:
            yield
            return
        self.note(f"{name} ({detail}) ...")
        start = self._last = time.perf_counter()
        yield
        self.note(f"{name} done in {time.perf_counter() - start:.3f} s")

    def progress(self, step: int, total: int, detail: Callable[[], str]) -> None:
        """A step of a long stage: printed every few seconds, or always at verbose 2."""
        if not self.verbose:
            return
        now = time.perf_counter()
        if self.verbose > 1 or now - self._last >= self.PROGRESS_EVERY:
            self._last = now
            self.note(f"  step {step}/{total}: {detail()}")


def _check_raw_targets(y: Any) -> None:
    """The checks of `_check_targets` on a pandas `y`, before NumPy sees it.

    A pandas `string` or `Categorical` column holds its labels as strings, so
    a "-1" there is the lost unlabelled marker, as in a NumPy string array;
    and pandas' missing values (NA, NaN, None) would otherwise reach
    scikit-learn's checks as an ambiguous truth value.
    """
    dtype = getattr(y, "dtype", None)
    if dtype is None:
        return
    if isinstance(dtype, np.dtype):
        if dtype.kind != "O":
            return
        # NaN among objects is refused by scikit-learn without a position.
        values = np.asarray(y, dtype=object)
        missing = _missing(values.ravel()).reshape(values.shape)
    elif hasattr(y, "to_numpy") and hasattr(y, "isna"):
        values = y.to_numpy(dtype=object)
        missing = np.asarray(y.isna())
    else:
        return
    if missing.ndim == 1:
        _refuse_missing(values, missing)
    if (not isinstance(dtype, np.dtype) and values.ndim == 1
            and any(isinstance(v, str) and v == "-1" for v in values)):
        raise ValueError(
            f"y holds the string '-1' in a pandas column of dtype {dtype}: its labels are "
            "strings, so -1 cannot mark the unlabelled samples there. Mark them with the "
            "integer -1 in a column of dtype object, e.g. y.astype(object) after "
            "y[y == '-1'] = -1"
        )


def _refuse_missing(values: npt.NDArray[Any], missing: npt.NDArray[np.bool_]) -> None:
    if missing.any():
        at = int(np.argmax(missing))
        raise ValueError(
            f"y holds the missing value {values[at]!r} at sample {at}; give every sample a "
            "label, -1 for the unlabelled ones"
        )


def _missing(values: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """None, NaN and pandas' NA among object values."""
    return np.fromiter(
        (v is None or (isinstance(v, float) and v != v) or type(v).__name__ == "NAType"
         for v in values),
        dtype=bool, count=values.size,
    )


def _check_targets(y: npt.NDArray[Any]) -> None:
    """Refuse the label vectors whose unlabelled marker was lost or is missing."""
    if y.dtype.kind in "US" and (y == y.dtype.type("-1")).any():
        raise ValueError(
            "y holds the string '-1': NumPy turns a list that mixes string labels and "
            "the integer -1 into strings. Mark unlabelled samples with the integer -1 in "
            "an array of dtype object, e.g. np.array(y, dtype=object)"
        )
    if y.dtype.kind == "O":
        _refuse_missing(y, _missing(y))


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
    n_jobs: int = 1,
) -> tuple[npt.NDArray[np.int32], int, bool]:
    """The propagation over `graph` with the nodes visited in the order `visit`.

    The sweep visits nodes by index, so the graph is relabelled (node
    ``visit[j]`` becomes node j, rows sorted by the new indices) and the
    labels relabelled back afterwards; None keeps the row order.  Returns
    the labels, the number of sweeps and whether they stopped by themselves.
    """
    from korlith._kernels import permuted_rows

    if visit is None:
        return _sweeps(graph, labels, max_iter, tol)
    n = labels.size
    # Built from its arrays, so the stored zeros of duplicated samples stay.
    indptr, indices, weights = permuted_rows(graph.indptr, graph.indices, graph.data, visit,
                                             n_jobs=n_jobs)
    permuted = csr_graph(weights, indices, indptr, n)
    # Renamed from a canonical graph, each row sorted by its new ids: still
    # canonical, which SciPy would otherwise find out by a pass over it.
    permuted.has_canonical_format = True
    del indptr, indices, weights
    found, n_iter, converged = _sweeps(permuted, labels[visit], max_iter, tol)
    del permuted
    inverse = np.empty(n, dtype=np.intp)
    inverse[visit] = np.arange(n)
    return found[inverse], n_iter, converged


def _sweeps(
    graph: Any, labels: npt.NDArray[np.int32], max_iter: int, tol: float
) -> tuple[npt.NDArray[np.int32], int, bool]:
    """The propagation over the canonical CSR `graph` from `labels`: the new
    labels, the sweeps run and whether they stopped by themselves."""
    from korlith.api import propagate_labels

    found, n_iter, converged = propagate_labels(graph, labels, max_iterations=max_iter,
                                                tolerance=tol, return_n_iter=True,
                                                return_converged=True)
    return found, n_iter, converged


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


def _shares(dist: npt.NDArray[np.float64], valid: npt.NDArray[np.bool_]) -> npt.NDArray[np.float64]:
    """Each row's pulls ``(1 / d)**2`` over `valid` entries, normalised to sum 1.

    Taken as ``(d_min / d)**2``, which neither overflows nor underflows; a
    row with entries at distance 0 shares its weight among those alone (the
    limit of the pulls as the distance falls to 0).  A row without a valid
    entry is all zeros.
    """
    d = np.where(valid, dist, np.inf)
    pull = _pulls(d.min(axis=1, initial=np.inf, keepdims=True), d)
    pull = np.where(valid & np.isfinite(pull), pull, 0.0)
    total = pull.sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore"):
        return np.where(total > 0, pull / np.where(total > 0, total, 1.0), 0.0)


def _pulls(nearest: npt.NDArray[np.float64], d: npt.NDArray[np.float64]) -> Any:
    """The pulls ``(1 / d)**2`` of a row's entries up to a common factor, as
    ``(d_min / d)**2``, with `nearest` the row's d_min; where d_min is 0 the
    entries at distance 0 pull 1 and the others 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(nearest > 0, (nearest / d) ** 2, (d == 0).astype(np.float64))


class _Steps:
    """One step of the walk over a CSR graph of distances: the row-stochastic
    matrix of `_shares`, row by row, built once and lazily by the native
    kernel on `n_jobs` threads.  Once it is built the graph's distances are
    let go: the matrix shares only its indices."""

    def __init__(self, graph: Any, n_jobs: int = 1) -> None:
        self.graph = graph
        self.n_jobs = n_jobs
        self._matrix: Any = None

    @property
    def matrix(self) -> Any:
        if self._matrix is None:
            from scipy.sparse import csr_array

            from korlith._kernels import csr_walk_shares

            g, self.graph = self.graph, None
            n = g.shape[0]
            share = csr_walk_shares(g.indptr, g.data, n_jobs=self.n_jobs)
            self._matrix = csr_array((share, g.indices, g.indptr), shape=(n, n))
        return self._matrix


def _walk(
    steps: _Steps,
    seeded: npt.NDArray[np.bool_],
    labels: npt.NDArray[np.int32],
    n_classes: int,
    n_steps: int,
    report: _Report,
    n_jobs: int = 1,
) -> npt.NDArray[np.float32]:
    """Where walks of `n_steps` steps from every sample stop, by class.

    Row i of the result holds, per class, the chance that a walk from i
    meets a labelled sample of that class within the steps (a labelled
    sample stops its own walk at once).  Each step is one pass of the native
    kernel over the graph, on `n_jobs` threads, from one float32
    (n_samples, n_classes) table into another.
    """
    from korlith._kernels import csr_walk_step

    n = labels.size
    seeds = np.flatnonzero(seeded)
    mass = np.zeros((n, n_classes), dtype=np.float32)
    mass[seeds, labels[seeds]] = 1.0
    if seeds.size == n:
        return mass
    matrix = steps.matrix
    out = np.empty_like(mass)
    mask = np.ascontiguousarray(seeded, dtype=bool)
    # The rows that hold mass: the labelled ones at first, a few more each
    # step.  The step skips the others while they are many; once most rows
    # hold mass, looking each one up costs more than it saves.
    live: npt.NDArray[np.bool_] | None = mask.copy()
    live_out = np.empty_like(mask)
    for step in range(1, n_steps + 1):
        csr_walk_step(matrix.indptr, matrix.indices, matrix.data, mass, mask, out, n_jobs=n_jobs,
                      live=live, live_out=None if live is None else live_out)
        mass, out = out, mass
        if live is not None:
            live, live_out = live_out, live
            if 2 * np.count_nonzero(live) > n:
                live = None
        report.progress(step, n_steps, lambda m=mass: (
            f"{int((m.max(axis=1) > 0).sum()) - seeds.size} of {n - seeds.size} "
            "walks have met a label"))
    return mass


def _settle(
    steps: _Steps,
    mass: npt.NDArray[np.float32],
    labels: npt.NDArray[np.int32],
    seeded: npt.NDArray[np.bool_],
    class_mass: float | None,
    n_jobs: int,
    node_of: npt.NDArray[np.intp] | None = None,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
    """The labels and `label_distributions_` the walk's stops give.

    A class with more labelled samples stops more walks, whatever the
    classes' true sizes: with few labels that, not the graph, decides
    wherever the classes overlap.  So each class's stops are scaled to make
    the classes' totals over the unlabelled samples proportional to their
    labelled counts plus `class_mass` each (None leaves the stops alone).
    Each sample's stops are then made shares; a sample the walk did not
    reach holds its first label.  One more step, every unlabelled sample
    averaging its neighbours' shares by their pulls as `predict` does for a
    new point, smooths out the single samples that disagree with all their
    neighbours.  Samples no label reached (-1 in `labels`) keep -1 and a
    row of zeros.  `mass` is overwritten.  Where the graph's nodes are
    samples renamed, `node_of` gives the node of each sample: the classes'
    totals are summed in sample order, and the labels and shares come in
    sample order.
    """
    from korlith._kernels import csr_walk_result, csr_walk_settle, csr_walk_step, csr_walk_totals

    n_classes = mass.shape[1]
    mask = np.ascontiguousarray(seeded, dtype=bool)
    scale32 = None
    if class_mass is not None:
        counts = np.bincount(labels[seeded], minlength=n_classes)
        target = (counts + class_mass) / (counts.sum() + class_mass * n_classes)
        total = csr_walk_totals(mass, mask, node_of)
        scale = np.where(total > 0, target / np.where(total > 0, total, 1.0), 1.0)
        # Only the ratios matter, as the rows become shares; at most 1, the
        # scale cannot overflow float32 however little mass a class holds.
        scale32 = (scale / scale.max()).astype(np.float32)
    # The scaling first: a row whose stops all underflowed is held instead,
    # as is every labelled sample, at its label.
    csr_walk_settle(mass, mask, labels, scale32, n_jobs=n_jobs)
    matrix = steps.matrix
    out = np.empty_like(mass)
    # A sample without neighbours keeps what it held.
    csr_walk_step(matrix.indptr, matrix.indices, matrix.data, mass, mask, out, n_jobs=n_jobs,
                  keep_empty=True)
    # Two float32 tables at most beside the float64 result: at 10**7 samples
    # each table is 0.4 GB per 10 classes.
    del mass
    found: tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]
    found = csr_walk_result(out, mask, labels, n_jobs=n_jobs, order=node_of)
    return found


def _inverse(order: npt.NDArray[np.integer]) -> npt.NDArray[np.intp]:
    """The inverse of the permutation `order`."""
    inverse = np.empty(order.size, dtype=np.intp)
    inverse[order] = np.arange(order.size)
    return inverse


def _ties_by(
    key: npt.NDArray[np.integer], visit: npt.NDArray[np.int64], hops: npt.NDArray[np.float64]
) -> npt.NDArray[np.int64]:
    """`visit`, nearest first with ties by node, made nearest first with
    ties by ``key[node]``: only the runs of equal distance move."""
    along = hops[visit]
    tied = np.flatnonzero(along[1:] == along[:-1])
    if tied.size == 0:
        return visit
    # The positions in a run of two or more (few, as a rule), and the run
    # each one is in: a new run starts past a gap or at a new distance.
    in_run = np.zeros(along.size, dtype=bool)
    in_run[tied] = in_run[tied + 1] = True
    at = np.flatnonzero(in_run)
    run = np.cumsum(np.concatenate(([True], (np.diff(at) > 1) | (along[at[1:]] != along[at[:-1]]))))
    visit = visit.copy()
    visit[at] = visit[at[np.lexsort((key[visit[at]], run))]]
    return visit


def _distributions(
    steps: _Steps,
    labels: npt.NDArray[np.int32],
    n_classes: int,
    seeded: npt.NDArray[np.bool_],
) -> npt.NDArray[np.float64]:
    """`label_distributions_` of the first rule: the normalised pulls of each
    sample's neighbours' labels, and certainty for the labelled."""
    from scipy.sparse import csr_array

    n = labels.size
    result = np.zeros((n, n_classes))
    result[np.arange(n), labels] = 1.0
    need = ~seeded
    if need.any():
        chosen = csr_array((np.ones(n), labels, np.arange(n + 1)), shape=(n, n_classes))
        # Each row of the product is its own sum: the rows asked for alone.
        rows = np.flatnonzero(need)
        votes = (steps.matrix[rows] @ chosen).toarray()
        total = votes.sum(axis=1, keepdims=True)
        # A sample without neighbours stays sure of the label it was given.
        some = total[:, 0] > 0
        result[rows[some]] = votes[some] / total[some]
    return result

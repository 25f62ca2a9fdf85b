"""The estimators beside their scikit-learn peers, for ``python -m korlith demo``.

Two comparisons, each a stage function that returns the rows of its table:

- :func:`propagation_rows` (from :func:`propagation_figures`):
  :class:`~korlith.KNNLabelPropagation` in both orders against
  ``LabelSpreading(kernel="knn")`` and ``LabelPropagation(kernel="knn")`` on
  the digits, over ten draws of the labelled images: mean and worst accuracy
  on the unlabelled ones, and the mean fit time;
- :func:`refiner_rows`: :class:`~korlith.ClusterRefiner` around ``HDBSCAN()``
  against ``HDBSCAN()`` alone on four data sets bundled with scikit-learn,
  scaled: clusters, noise share and adjusted Rand index against the classes.

Everything runs on one thread, as the rest of the demo does, so the figures
are the same on every machine (the times are not).
"""

from __future__ import annotations

import warnings
from functools import partial
from typing import TYPE_CHECKING, Any

from korlith.demo.data import LOADERS, draw_labels, load_data, one_thread
from korlith.demo.stages import timed
from korlith.demo.tables import Row, render, seconds

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

    import numpy.typing as npt

#: Draws of the labelled images; seed s labels the images the demo's
#: ``--seed s`` labels.
SEEDS = tuple(range(10))
LABELLED = 0.05
N_NEIGHBORS = 10
DATASETS = tuple(LOADERS)

PROPAGATION_HEAD = ("method", "mean accuracy", "worst accuracy", "mean fit time")
REFINER_HEAD = ("data set", "method", "clusters", "noise share", "ARI")


def propagation_figures(
    X: npt.NDArray[Any] | None = None,
    y: npt.NDArray[Any] | None = None,
    *,
    seeds: Iterable[int] = SEEDS,
    labelled: float = LABELLED,
    n_neighbors: int = N_NEIGHBORS,
) -> dict[str, tuple[list[float], list[float]]]:
    """KNNLabelPropagation's walk and first-label rule (both orders) and
    scikit-learn's two over several labelled draws.

    Parameters
    ----------
    X, y : ndarray, optional
        Samples and their true classes; the digits when omitted.
    seeds : iterable of int, default=range(10)
        One draw of `labelled` of the samples per seed, as the demo draws
        them.
    labelled : float, default=0.05
        Share of the samples whose label is kept.
    n_neighbors : int, default=10
        Neighbours per sample, for every method.

    Returns
    -------
    dict
        For each method by name, the accuracies on the unlabelled samples
        and the fit times in seconds, one per seed.
    """
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.semi_supervised import LabelPropagation, LabelSpreading

    from korlith.estimators import KNNLabelPropagation

    if X is None or y is None:
        X, y = load_data()
    methods: dict[str, Callable[[], Any]] = {
        f"KNNLabelPropagation(n_neighbors={n_neighbors})":
            lambda: KNNLabelPropagation(n_neighbors=n_neighbors),
        f"KNNLabelPropagation(n_neighbors={n_neighbors}, mode='first')":
            lambda: KNNLabelPropagation(n_neighbors=n_neighbors, mode="first"),
        f"KNNLabelPropagation(n_neighbors={n_neighbors}, mode='first', order='index')":
            lambda: KNNLabelPropagation(n_neighbors=n_neighbors, mode="first", order="index"),
        f"LabelSpreading(kernel='knn', n_neighbors={n_neighbors})":
            lambda: LabelSpreading(kernel="knn", n_neighbors=n_neighbors),
        f"LabelPropagation(kernel='knn', n_neighbors={n_neighbors})":
            lambda: LabelPropagation(kernel="knn", n_neighbors=n_neighbors),
    }
    figures: dict[str, tuple[list[float], list[float]]] = {name: ([], []) for name in methods}
    with one_thread():
        for seed in seeds:
            labels = draw_labels(y, labelled, seed)
            for name, make in methods.items():
                with warnings.catch_warnings():
                    # LabelPropagation's sweep limit is part of the
                    # comparison: it is scored as it stops.
                    warnings.simplefilter("ignore", ConvergenceWarning)
                    model, took = timed(partial(make().fit, X, labels.given))
                scores, times = figures[name]
                scores.append(labels.accuracy(y, model.transduction_))
                times.append(took)
    return figures


def propagation_rows(
    figures: dict[str, tuple[list[float], list[float]]] | None = None, **kwargs: Any
) -> list[Row]:
    """The figures of :func:`propagation_figures` as table rows.

    `figures` are computed with the keyword arguments `kwargs` when not
    given.  One row per method: its name, the mean and the worst accuracy,
    and the mean fit time.
    """
    if figures is None:
        figures = propagation_figures(**kwargs)
    return [
        (name, f"{100 * sum(scores) / len(scores):.1f}%", f"{100 * min(scores):.1f}%",
         seconds(sum(times) / len(times)))
        for name, (scores, times) in figures.items()
    ]


def refiner_rows(datasets: Iterable[str] = DATASETS) -> list[Row]:
    """HDBSCAN() alone and inside ClusterRefiner on scaled bundled data sets.

    Parameters
    ----------
    datasets : iterable of str, default=("digits", "iris", "wine", "breast cancer")
        Names of scikit-learn's bundled data sets.

    Returns
    -------
    list of tuple of str
        Two rows per data set: its name and size, the method, the number of
        clusters, the noise share and the adjusted Rand index against the
        true classes.
    """
    import numpy as np
    from sklearn.cluster import HDBSCAN
    from sklearn.metrics import adjusted_rand_score
    from sklearn.preprocessing import StandardScaler

    from korlith.estimators import ClusterRefiner

    datasets = list(datasets)
    unknown = [name for name in datasets if name not in LOADERS]
    if unknown:
        raise ValueError(f"datasets must name {sorted(LOADERS)}, got {unknown[0]!r}")
    rows: list[Row] = []
    with one_thread():
        for name in datasets:
            X, y = load_data(name)
            X = StandardScaler().fit_transform(X)
            for i, (method, model) in enumerate(
                [("HDBSCAN()", HDBSCAN()), ("ClusterRefiner(HDBSCAN())", ClusterRefiner())]
            ):
                labels = model.fit_predict(X)
                clusters = np.unique(labels[labels != -1]).size
                rows.append((
                    f"{name} ({X.shape[0]} x {X.shape[1]})" if i == 0 else "",
                    method,
                    f"{clusters}",
                    f"{100 * np.mean(labels == -1):.1f}%",
                    f"{adjusted_rand_score(y, labels):.3f}",
                ))
    return rows


def report() -> str:
    """Both comparisons as the demo prints them."""
    share = f"{100 * LABELLED:.0f}%"
    return "\n".join([
        f"KNNLabelPropagation beside LabelSpreading and LabelPropagation: digits, "
        f"{share} labelled, seeds {SEEDS[0]}-{SEEDS[-1]}, accuracy on the unlabelled images",
        "",
        render(PROPAGATION_HEAD, propagation_rows()),
        "",
        "ClusterRefiner(HDBSCAN()) beside HDBSCAN(): standardised features, "
        "ARI against the true classes",
        "",
        render(REFINER_HEAD, refiner_rows(), text_columns=2),
    ])

"""The estimators beside their scikit-learn peers, for ``python -m korlith demo``.

Two comparisons, each a stage function that returns the rows of its table:

- :func:`propagation_rows` (from :func:`propagation_figures`): :class:`~korlith.KNNLabelPropagation` against
  ``LabelSpreading(kernel="knn")`` on the digits, over ten draws of the
  labelled images: mean and worst accuracy on the unlabelled ones, and the
  mean fit time;
- :func:`refiner_rows`: :class:`~korlith.ClusterRefiner` around ``HDBSCAN()``
  against ``HDBSCAN()`` alone on four data sets bundled with scikit-learn,
  scaled: clusters, noise share and adjusted Rand index against the classes.

Everything runs on one thread, as the rest of the demo does, so the figures
are the same on every machine (the times are not).
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence

    import numpy.typing as npt

#: Draws of the labelled images; seed s labels the images the demo's
#: ``--seed s`` labels.
SEEDS = tuple(range(10))
LABELLED = 0.05
N_NEIGHBORS = 10
DATASETS = ("digits", "iris", "wine", "breast cancer")

PROPAGATION_HEAD = ("method", "mean accuracy", "worst accuracy", "mean fit time")
REFINER_HEAD = ("data set", "method", "clusters", "noise share", "ARI")

Row = tuple[str, ...]


def propagation_figures(
    X: npt.NDArray[Any] | None = None,
    y: npt.NDArray[Any] | None = None,
    *,
    seeds: Iterable[int] = SEEDS,
    labelled: float = LABELLED,
    n_neighbors: int = N_NEIGHBORS,
) -> dict[str, tuple[list[float], list[float]]]:
    """KNNLabelPropagation and LabelSpreading(kernel="knn") over several labelled draws.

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
        Neighbours per sample, for both methods.

    Returns
    -------
    dict
        For each method by name, the accuracies on the unlabelled samples
        and the fit times in seconds, one per seed.
    """
    import numpy as np
    from sklearn.semi_supervised import LabelSpreading

    from korlith.estimators import KNNLabelPropagation

    if X is None or y is None:
        X, y = _load("digits")
    n = X.shape[0]
    methods: dict[str, Callable[[], Any]] = {
        f"KNNLabelPropagation(n_neighbors={n_neighbors})":
            lambda: KNNLabelPropagation(n_neighbors=n_neighbors),
        f"LabelSpreading(kernel='knn', n_neighbors={n_neighbors})":
            lambda: LabelSpreading(kernel="knn", n_neighbors=n_neighbors),
    }
    figures: dict[str, tuple[list[float], list[float]]] = {name: ([], []) for name in methods}
    with _one_thread():
        for seed in seeds:
            rng = np.random.default_rng(seed)
            known = rng.choice(n, size=int(round(labelled * n)), replace=False)
            given = np.full(n, -1, dtype=np.int64)
            given[known] = y[known]
            hidden = given == -1
            for name, make in methods.items():
                model = make()
                start = time.perf_counter()
                model.fit(X, given)
                seconds = time.perf_counter() - start
                scores, times = figures[name]
                scores.append(float(np.mean(model.transduction_[hidden] == y[hidden])))
                times.append(seconds)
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
         _seconds(sum(times) / len(times)))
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

    rows: list[Row] = []
    with _one_thread():
        for name in datasets:
            X, y = _load(name)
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


def render(head: Sequence[str], rows: Sequence[Row], *, text_columns: int = 1) -> str:
    """A plain-text table: the first `text_columns` left-aligned, the figures right."""
    widths = [max(len(row[c]) for row in [tuple(head), *rows]) for c in range(len(head))]

    def line(row: Sequence[str]) -> str:
        cells = [cell.ljust(w) if c < text_columns else cell.rjust(w)
                 for c, (cell, w) in enumerate(zip(row, widths, strict=True))]
        return "  ".join(cells).rstrip()

    return "\n".join([line(head), "  ".join("-" * w for w in widths), *map(line, rows)])


def report() -> str:
    """Both comparisons as the demo prints them."""
    share = f"{100 * LABELLED:.0f}%"
    return "\n".join([
        f"KNNLabelPropagation beside LabelSpreading: digits, {share} labelled, "
        f"seeds {SEEDS[0]}-{SEEDS[-1]}, accuracy on the unlabelled images",
        "",
        render(PROPAGATION_HEAD, propagation_rows()),
        "",
        "ClusterRefiner(HDBSCAN()) beside HDBSCAN(): standardised features, "
        "ARI against the true classes",
        "",
        render(REFINER_HEAD, refiner_rows(), text_columns=2),
    ])


# ----------------------------------------------------------------- helpers


def _load(name: str) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    from sklearn import datasets

    loaders = {
        "digits": datasets.load_digits,
        "iris": datasets.load_iris,
        "wine": datasets.load_wine,
        "breast cancer": datasets.load_breast_cancer,
    }
    try:
        loader = loaders[name]
    except KeyError:
        raise ValueError(f"datasets must name {sorted(loaders)}, got {name!r}") from None
    data, target = loader(return_X_y=True)
    return data, target


def _one_thread() -> Any:
    # Threaded BLAS sums in an order that depends on the thread count, which
    # moves ties among equal distances; one thread gives the same figures
    # everywhere.
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=1)


def _seconds(value: float) -> str:
    if value < 1.0:
        return f"{value * 1e3:.1f} ms"
    return f"{value:.2f} s"

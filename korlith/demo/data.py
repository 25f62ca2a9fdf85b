"""The data sets the demo runs on, and the draw of the images whose label is kept.

The demo's steps and the comparison of the estimators with their peers both
draw the labelled images through :func:`draw_labels`, so that seed s keeps
the same labels in each.  Every figure is computed inside
:func:`one_thread`, which makes it the same on every machine; only the times
differ.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from contextlib import AbstractContextManager

    import numpy as np
    import numpy.typing as npt

#: scikit-learn's bundled data sets by the names the tables print, with the
#: name of their loader in ``sklearn.datasets``; nothing is downloaded.
LOADERS = {
    "digits": "load_digits",
    "iris": "load_iris",
    "wine": "load_wine",
    "breast cancer": "load_breast_cancer",
}


def load_data(name: str = "digits") -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The samples of a bundled data set, as rows of features, and their classes.

    The default, the handwritten digits, gives 1,797 images as 64-pixel rows
    and their true digits.
    """
    from sklearn import datasets

    try:
        loader = getattr(datasets, LOADERS[name])
    except KeyError:
        raise ValueError(f"name must be one of {sorted(LOADERS)}, got {name!r}") from None
    data, target = loader(return_X_y=True)
    return data, target


def labelled_count(n: int, share: float) -> int:
    """How many of `n` images keep their label when a `share` of them does."""
    return int(round(share * n))


@dataclass(frozen=True)
class Labels:
    """One draw of the images whose label is kept."""

    #: Sorted indices of the images whose label is kept.
    known: npt.NDArray[np.intp]
    #: The labels a method is given: the class where kept, -1 where hidden.
    given: npt.NDArray[np.int32]
    #: True for the images whose label is hidden, which are the ones scored.
    hidden: npt.NDArray[np.bool_]

    def accuracy(self, y: npt.NDArray[Any], labels: npt.NDArray[Any]) -> float:
        """Share of the hidden classes `y` that `labels` gets right."""
        import numpy as np

        return float(np.mean(labels[self.hidden] == y[self.hidden]))


def draw_labels(y: npt.NDArray[Any], share: float, seed: int) -> Labels:
    """Keep the label of a `share` of the images, chosen by `seed`; hide the rest."""
    import numpy as np

    n = y.shape[0]
    rng = np.random.default_rng(seed)
    known = np.sort(rng.choice(n, size=labelled_count(n, share), replace=False))
    hidden = np.ones(n, dtype=bool)
    hidden[known] = False
    given = np.full(n, -1, dtype=np.int32)
    given[known] = y[known]
    return Labels(known, given, hidden)


def one_thread() -> AbstractContextManager[Any]:
    """A context in which BLAS and OpenMP run on one thread.

    Threaded BLAS and OpenMP sum in an order that depends on the thread
    count, which moves ties among the digits' many equal distances (and so
    the graph) and t-SNE's map.  One thread makes every figure the same on
    every machine, and on a busy one it is no slower.
    """
    from threadpoolctl import threadpool_limits

    limits: AbstractContextManager[Any] = threadpool_limits(limits=1)
    return limits

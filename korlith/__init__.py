"""korlith: native inner loops for graph-based semi-supervised learning and
density-cluster post-processing.

The friendly entry points live in :mod:`korlith.api` and are reachable from
here: :func:`propagate_labels`, :func:`connected_components` and
:func:`refine_clusters`; the scikit-learn estimators of
:mod:`korlith.estimators` too: :class:`KNNLabelPropagation` and
:class:`ClusterRefiner`.  They are looked up on first use, so ``import
korlith`` loads neither NumPy nor scikit-learn nor any extension module; each
extension module is imported only when its function is called.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from korlith.api import Components, connected_components, propagate_labels, refine_clusters
    from korlith.estimators import ClusterRefiner, KNNLabelPropagation

__all__ = [
    "ClusterRefiner",
    "Components",
    "KNNLabelPropagation",
    "connected_components",
    "propagate_labels",
    "refine_clusters",
]
_ESTIMATORS = {"ClusterRefiner", "KNNLabelPropagation"}


def __getattr__(name: str) -> Any:
    if name in __all__:
        import importlib

        module = "korlith.estimators" if name in _ESTIMATORS else "korlith.api"
        value = getattr(importlib.import_module(module), name)
        # Cached as a real attribute so the lookup runs once per name.
        globals()[name] = value
        return value
    if name == "__version__":
        from importlib.metadata import version

        return version("korlith")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The public names only: the module's own imports (annotations, Any,
    # TYPE_CHECKING) are no part of what it offers.
    return sorted(set(__all__) | {"__version__"})

"""scikit-learn estimators over the native modules.

:class:`KNNLabelPropagation` is a semi-supervised classifier built on
:func:`korlith.api.propagate_labels` (the rule of
``weighted_label_propagation``) over a k-nearest-neighbour graph;
:class:`ClusterRefiner` is a clustering meta-estimator that tidies the labels
of a density clustering with ``cluster_refine``.  Both follow scikit-learn's
estimator API, so they fit in a :class:`~sklearn.pipeline.Pipeline`, a
:class:`~sklearn.model_selection.GridSearchCV`, ``clone`` and pickling.

This package imports scikit-learn and SciPy when it is imported; ``import
korlith`` reaches it only when one of the estimators is first looked up.
The approximate neighbour search is korlith's own, in its array kernels.
"""

from korlith.estimators._cluster_refiner import ClusterRefiner
from korlith.estimators._label_propagation import KNNLabelPropagation

__all__ = ["ClusterRefiner", "KNNLabelPropagation"]

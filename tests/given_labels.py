"""A clusterer whose clusters are the labels it is given, for the refiner's tests."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin


class GivenLabels(ClusterMixin, BaseEstimator):
    """A clusterer that 'finds' the labels it was given, as a classifier's classes."""

    def __init__(self, labels=None):
        self.labels = labels

    def fit(self, X, y=None):
        self.labels_ = np.asarray(self.labels)
        return self

    def __sklearn_tags__(self):
        # It never reads X, so any X will do; the refiner takes sparse X
        # only from a clusterer that says it does.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

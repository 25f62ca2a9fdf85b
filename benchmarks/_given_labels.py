"""A clusterer that 'finds' the labels it was given: the refiner's benchmarks
time the refinement, not a clustering."""

import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin


class GivenLabels(ClusterMixin, BaseEstimator):
    def __init__(self, labels=None):
        self.labels = labels

    def fit(self, X, y=None):
        self.labels_ = np.asarray(self.labels)
        return self

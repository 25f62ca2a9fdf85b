"""scikit-learn's tests of NearestCentroid, run on ClusterRefiner.

Adapted from ``sklearn/neighbors/tests/test_nearest_centroid.py`` of
scikit-learn 1.10.0.  ClusterRefiner is a clusterer: its classes are the
clusters of the clusterer inside it.  Here that clusterer is
:class:`GivenLabels`, whose clusters are the labels it is given, so that
``ClusterRefiner(GivenLabels(y)).fit(X)`` stands for
``NearestCentroid().fit(X, y)``: the centroids of the classes, and `predict`
by the nearest one.  Each test keeps its name, data and assertions; where a
test is changed or left out, a comment at that place says why.  The
differences by design:

- label -1 marks noise, which joins the cluster of the nearest centroid,
  where NearestCentroid treats it as a class;
- the centroids are the means of the clusters whatever the metric, where
  NearestCentroid takes the medians for the Manhattan metric;
- there are no priors, no shrinkage (``shrink_threshold``) and no
  discriminant scores (``decision_function``, ``predict_proba``), and, as a
  clusterer, no ``score``.
"""

# Copyright (c) 2007-2026 The scikit-learn developers.
# SPDX-License-Identifier: BSD-3-Clause
# The license text is in LICENSE-scikit-learn, next to this file.

import numpy as np
import pytest
from sklearn import datasets
from sklearn.utils._testing import (
    assert_allclose,
    assert_array_equal,
)
from sklearn.utils.fixes import CSR_CONTAINERS

from korlith import ClusterRefiner

from given_labels import GivenLabels




def NearestCentroid(y, **parameters):
    """ClusterRefiner standing for NearestCentroid fitted on labels `y`."""
    return ClusterRefiner(GivenLabels(y), **parameters)


# toy sample
X = [[-2, -1], [-1, -1], [-1, -2], [1, 1], [1, 2], [2, 1]]
# scikit-learn's toy labels are -1 and 1.  To ClusterRefiner, -1 is noise:
# the first three samples would join the only cluster, 1.  The class -1 is
# therefore the cluster 0 here, in the labels and in the expected results.
y = [0, 0, 0, 1, 1, 1]
T = [[-1, -1], [2, 2], [3, 2]]
true_result = [0, 1, 1]

# true_result_prior1, true_discriminant_scores and true_proba are left out:
# there are no priors, decision_function or predict_proba.


# also load the iris dataset
# and randomly permute it
iris = datasets.load_iris()
rng = np.random.RandomState(1)
perm = rng.permutation(iris.target.size)
iris.data = iris.data[perm]
iris.target = iris.target[perm]


@pytest.mark.parametrize("csr_container", CSR_CONTAINERS)
def test_classification_toy(csr_container):
    # Check classification on a toy dataset, including sparse versions.
    X_csr = csr_container(X)
    T_csr = csr_container(T)

    # Check classification on a toy dataset, including sparse versions.
    # The decision_function and predict_proba checks are left out, and so
    # are the fits with priors="uniform", "empirical" and [0.25, 0.75]: the
    # refiner has no priors, so they would be this same fit.
    clf = NearestCentroid(y)
    clf.fit(X)
    assert_array_equal(clf.predict(T), true_result)

    # Same test, but with a sparse matrix to fit and test.
    clf = NearestCentroid(y)
    clf.fit(X_csr)
    assert_array_equal(clf.predict(T_csr), true_result)

    # Fit with sparse, test with non-sparse
    clf = NearestCentroid(y)
    clf.fit(X_csr)
    assert_array_equal(clf.predict(T), true_result)

    # Fit with non-sparse, test with sparse
    clf = NearestCentroid(y)
    clf.fit(X)
    assert_array_equal(clf.predict(T_csr), true_result)

    # Fit and predict with non-CSR sparse matrices
    clf = NearestCentroid(y)
    clf.fit(X_csr.tocoo())
    assert_array_equal(clf.predict(T_csr.tolil()), true_result)


def test_iris():
    # Check consistency on dataset iris.
    # The Manhattan case measures to the class means, not to the medians.
    for metric in ("euclidean", "manhattan"):
        clf = NearestCentroid(iris.target, metric=metric).fit(iris.data)
        score = np.mean(clf.predict(iris.data) == iris.target)
        assert score > 0.9, "Failed with score = " + str(score)


def test_iris_shrinkage():
    # Check consistency on dataset iris, when using shrinkage.
    # Only shrink_threshold=None has a counterpart: there is no shrinkage.
    for metric in ("euclidean", "manhattan"):
        for shrink_threshold in [None]:
            clf = NearestCentroid(iris.target, metric=metric)
            clf = clf.fit(iris.data)
            score = np.mean(clf.predict(iris.data) == iris.target)
            assert score > 0.8, "Failed with score = " + str(score)


def test_pickle():
    import pickle

    # classification
    # A clusterer has no score: the accuracy is what NearestCentroid.score
    # would give.
    def score(model):
        return np.mean(model.predict(iris.data) == iris.target)

    obj = NearestCentroid(iris.target)
    obj.fit(iris.data)
    score1 = score(obj)
    s = pickle.dumps(obj)

    obj2 = pickle.loads(s)
    assert type(obj2) == obj.__class__
    score2 = score(obj2)
    assert_array_equal(
        score1,
        score2,
        "Failed to generate same score after pickling (classification).",
    )


# test_shrinkage_correct and test_shrinkage_threshold_decoded_y are left out:
# they check the shrunken centroids of shrink_threshold.  The second also
# relies on -1 being a class, which is noise here.


def test_predict_translated_data():
    # Test that NearestCentroid gives same results on translated data
    # Without shrink_threshold=0.1, which has no counterpart.

    rng = np.random.RandomState(0)
    X = rng.rand(50, 50)
    y = rng.randint(0, 3, 50)
    noise = rng.rand(50)
    clf = NearestCentroid(y)
    clf.fit(X)
    y_init = clf.predict(X)
    clf = NearestCentroid(y)
    X_noise = X + noise
    clf.fit(X_noise)
    y_translate = clf.predict(X_noise)
    assert_array_equal(y_init, y_translate)


@pytest.mark.parametrize("csr_container", CSR_CONTAINERS)
def test_manhattan_metric(csr_container):
    # Test the manhattan metric.
    X_csr = csr_container(X)

    clf = NearestCentroid(y, metric="manhattan")
    clf.fit(X)
    dense_centroid = clf.cluster_centers_
    clf.fit(X_csr)
    assert_array_equal(clf.cluster_centers_, dense_centroid)
    # The centroids are the class means, [[-4/3, -4/3], [4/3, 4/3]], not
    # NearestCentroid's medians [[-1, -1], [1, 1]]: the refinement merges
    # and absorbs by mean centroids, whatever the metric.
    assert_allclose(dense_centroid, [[-4 / 3, -4 / 3], [4 / 3, 4 / 3]])


# test_features_zero_var is left out: it checks that shrinkage refuses
# features of zero variance.

# test_negative_priors_error and test_warn_non_normalized_priors are left
# out: there are no priors.


@pytest.mark.parametrize(
    "response_method", ["decision_function", "predict_proba", "predict_log_proba"]
)
def test_method_not_available_with_manhattan(response_method):
    """Check that we raise an AttributeError with Manhattan metric when trying
    to call a non-thresholded response method.
    """
    clf = NearestCentroid(y, metric="manhattan").fit(X)
    with pytest.raises(AttributeError):
        getattr(clf, response_method)(T)


@pytest.mark.parametrize("array_constructor", [np.array] + CSR_CONTAINERS)
def test_error_zero_variances(array_constructor):
    """Check that we raise an error when the variance for all features is zero."""
    X = np.ones((len(y), 2))
    X[:, 1] *= 2
    X = array_constructor(X)

    # NearestCentroid refuses this because its discriminant divides by the
    # within-class variance; the refiner has none.  Its centroids coincide
    # here, and the first of equal distances wins, as in argmin: the
    # smaller label.
    clf = NearestCentroid(y)
    assert_array_equal(clf.fit(X).predict(X), np.zeros(len(y)))

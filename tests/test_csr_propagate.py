"""csr_propagate's arguments and its per-row label tables, against the
callback path weighted_label_propagation on the same rows."""

import numpy as np
import pytest
from test_kernels import check_propagation

from korlith import _kernels as kernels


class Raises:
    """A number whose own conversion raises the error it is given."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("name", ["max_iterations", "tolerance"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), ZeroDivisionError("the caller's")],
                         ids=["KeyboardInterrupt", "ZeroDivisionError"])
def test_an_option_whose_conversion_raises_passes_the_exception_on(name, error):
    labels = np.array([3, -1], np.int32)
    with pytest.raises(type(error)) as info:
        kernels.csr_propagate(np.array([0, 0, 1]), np.array([0]), np.ones(1), labels,
                              **{name: Raises(error)})
    assert info.value is error
    assert labels.tolist() == [3, -1]


@pytest.mark.parametrize("tolerance, words", [(1j, ["tolerance", "complex"]),
                                              ("0.1", ["tolerance", "str"])])
def test_a_tolerance_that_is_no_real_number_is_refused_by_name(tolerance, words):
    with pytest.raises(TypeError) as info:
        kernels.csr_propagate(np.array([0, 0]), np.array([], np.int64), np.ones(0),
                              np.array([-1], np.int32), tolerance=tolerance)
    for word in words:
        assert word in str(info.value)


@pytest.mark.parametrize("distinct", [1, 15, 16, 17, 40])
def test_rows_that_meet_many_labels_equal_the_callback_path(distinct):
    # A row's labels are tabled in a list of up to 16, then through a slot
    # per label: hubs that meet up to 40 labels, each on three leaves, in
    # their own order, with pulls of 1 and 1/4 so that many sums tie and
    # the order met decides.  A later hub also meets the earlier ones,
    # labelled in the same sweep, and must not see their tables.
    rng = np.random.default_rng(distinct)
    leaves = 3 * distinct
    leaf_labels = rng.permutation(np.repeat(np.arange(distinct), 3)) * 5 - 7
    rows, weights = [[] for _ in range(leaves)], [[] for _ in range(leaves)]
    for hub in range(4):
        row = rng.permutation(leaves).tolist() + list(range(leaves, leaves + hub))
        rows.append(row)
        weights.append(rng.choice([1.0, 2.0], len(row)).tolist())
    check_propagation(rows, weights, leaf_labels.tolist() + [-1] * 4)

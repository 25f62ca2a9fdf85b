"""csr_propagate's arguments and its per-row label tables, against the
callback path weighted_label_propagation on the same rows."""

import numpy as np
import pytest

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

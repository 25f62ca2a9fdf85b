"""Fixtures that scikit-learn's own test files expect from its conftest."""

import numpy as np
import pytest


# scikit-learn runs float32 only on request; both run here, since the
# estimators convert to float64 for the neighbour search and a fault there
# would show with float32 input.
@pytest.fixture(params=[np.float64, np.float32], ids=["float64", "float32"])
def global_dtype(request):
    return request.param

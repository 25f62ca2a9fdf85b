# Types of the compiled cluster_refine module.

from collections.abc import Buffer
from typing import SupportsInt

import numpy as _np
import numpy.typing as _npt

# Bound at import for callers that look for it; the module never reads it.
__test__: dict[str, str]

def cluster_refine(
    points: Buffer | None,
    labels_in: _npt.NDArray[_np.int32],
    metric: str | None = "minkowski",
    p: SupportsInt = 2,
    threshold: SupportsInt = -1,
) -> _npt.NDArray[_np.int32]: ...

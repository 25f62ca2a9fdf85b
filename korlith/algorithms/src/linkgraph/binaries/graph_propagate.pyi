# Types of the compiled graph_propagate module.

from collections.abc import Buffer
from typing import Protocol, SupportsFloat, SupportsIndex, SupportsInt, TypeVar

import numpy as _np
import numpy.typing as _npt

_Element_co = TypeVar("_Element_co", bound=_np.generic, covariant=True)

class GraphWrapper(Protocol[_Element_co]):
    """Anything that hands out node ``i``'s row as a 1-D array: int64
    neighbour indices for ``connections``, float32 edge weights for
    ``weights``."""

    def to_numpy(self, i: int, /) -> _npt.NDArray[_Element_co]: ...

# Bound at import for callers that look for it; the module never reads it.
__test__: dict[str, str]

def weighted_label_propagation(
    connections: GraphWrapper[_np.int64],
    weights: GraphWrapper[_np.float32],
    initial_labels: Buffer | None,
    max_iterations: SupportsInt = 50000,
    tolerance: SupportsFloat | SupportsIndex = 1e-3,
) -> _npt.NDArray[_np.int32]: ...

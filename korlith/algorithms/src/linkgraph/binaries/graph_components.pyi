# Types of the compiled graph_components module.

from typing import Protocol

import numpy as _np
import numpy.typing as _npt

class GraphWrapper(Protocol):
    """Anything that hands out node ``i``'s int64 neighbour row."""

    def to_numpy(self, i: int, /) -> _npt.NDArray[_np.int64]: ...

class _AlgorithmInput(Protocol):
    """The node count and the labelled nodes: the first ``labeled_count``
    entries of ``labeled_indices`` (an int64 array, or None when there are
    none)."""

    @property
    def n(self) -> int: ...
    @property
    def labeled_indices(self) -> _npt.NDArray[_np.int64] | None: ...
    @property
    def labeled_count(self) -> int: ...

# Bound at import for callers that look for it; the module never reads it.
__test__: dict[str, str]

def find_connected_components(
    X: _AlgorithmInput, connections: GraphWrapper
) -> tuple[list[tuple[list[int], int]], _npt.NDArray[_np.uint8]]: ...

"""Checks of the dask collections handed to the refinement and the components.

Dask is imported inside the functions, so importing this module costs
NumPy only.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from korlith._validation import describe

__all__ = ["dask_describe", "is_dask_array", "known_chunks"]


def dask_describe(value: Any) -> str:
    """A short description of `value` (a dask collection or anything else)
    for an error message."""
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        return f"{type(value).__name__} of shape {tuple(shape)} and dtype {dtype}"
    return describe(value)


def is_dask_array(value: Any) -> bool:
    import dask.array as da

    return isinstance(value, da.Array)


def known_chunks(array: Any, name: str) -> None:
    """Refuses a dask array `array` (argument `name`) whose chunk sizes are unknown."""
    if any(np.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{name} must have known chunk sizes, got {array.chunks}; "
            f"call {name}.compute_chunk_sizes() first"
        )

"""What the refinement and the components on Dask share: the checks of
dask inputs, the thread count of the active client and the tree in which
partial results are combined.

Dask is imported inside the functions, so importing this module costs
NumPy only.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from korlith._validation import describe

__all__ = [
    "SPLIT_EVERY",
    "client_threads",
    "dask_describe",
    "is_dask_array",
    "known_chunks",
    "tree_reduce",
]

# Partial results are combined this many at a time: a tree of depth
# log8(partitions), whose combining tasks each read a handful of inputs.
SPLIT_EVERY = 8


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


def client_threads() -> int:
    """The worker threads of the active distributed client; 0 without one."""
    if "distributed" not in sys.modules:
        return 0
    try:
        client = sys.modules["distributed"].get_client()
    except ValueError:  # no client
        return 0
    return int(sum(client.nthreads().values()))


def tree_reduce(parts: Sequence[Any], combine: Callable[..., Any],
                aggregate: Callable[..., Any] | None = None,
                split_every: int = SPLIT_EVERY) -> Any:
    """The delayed result of a tree reduction of `parts` (delayed objects).

    `combine` takes up to `split_every` partial results and returns one of
    the same kind; it runs level by level until at most `split_every` are
    left, which `aggregate` (by default `combine`) turns into the result.
    So one pair of functions serves a tree of any depth, and no task reads
    more than `split_every` inputs.
    """
    import dask

    if not parts:
        raise ValueError("tree_reduce needs at least one part")
    level = list(parts)
    while len(level) > split_every:
        level = [dask.delayed(combine)(*level[i:i + split_every])
                 for i in range(0, len(level), split_every)]
    return dask.delayed(aggregate or combine)(*level)

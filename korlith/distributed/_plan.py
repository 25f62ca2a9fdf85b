"""How the work is laid out on the cluster: the tree in which partial results
are combined, and the thread count of the active client.

Dask is imported inside the functions, so importing this module costs
nothing beyond the standard library.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence
from typing import Any

__all__ = ["SPLIT_EVERY", "client_threads", "tree_reduce"]

# Partial results are combined this many at a time: a tree of depth
# log8(partitions), whose combining tasks each read a handful of inputs.
SPLIT_EVERY = 8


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

"""Cutting a query matrix into row chunks of bounded scratch memory."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Iterator


# Entries of float64 scratch per chunk of queries (8 MiB): small enough to
# stay in cache, large enough that the BLAS and NumPy calls dominate.
_CHUNK_ENTRIES = 1 << 20


def chunks(n: int, width: int) -> Iterator[slice]:
    """Slices of ``range(n)`` whose rows times `width` stay within one chunk."""
    step = max(1, _CHUNK_ENTRIES // max(width, 1))
    for start in range(0, n, step):
        yield slice(start, min(start + step, n))

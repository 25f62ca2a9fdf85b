"""The one timer of the benchmarks: interleaved best-of.

Every benchmark compares rows (an anchor, a baseline, a limit, korlith)
measured side by side in one run.  Taking turns, round by round, lets the
machine's noise hit every row alike, and the best of several rounds is the
figure least disturbed by it.  Import it from a benchmark with

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from _timing import best_of_interleaved
"""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping
from typing import TypeVar

T = TypeVar("T")


def best_of_interleaved(repeats: int, runs: Mapping[str, Callable[[], object]]) -> dict[str, float]:
    """Best time in seconds of each run over `repeats` rounds, taking turns."""
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def best_of(repeats: int, run: Callable[[], object]) -> float:
    """Best time in seconds of one run over `repeats` rounds."""
    return best_of_interleaved(repeats, {"run": run})["run"]


def timed(run: Callable[[], T]) -> tuple[float, T]:
    """Seconds of one take of `run`, and what it returned: for a run too
    long to repeat, or one whose result the next rows read."""
    start = time.perf_counter()
    value = run()
    return time.perf_counter() - start, value

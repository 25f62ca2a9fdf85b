"""The table kernels of korlith._kernels on the label and id layouts they meet.

Everything in one run, side by side, each time the best of a few takes:

- label_means: per-label counts, column sums and means of 10⁶ × 8 float64 rows, with
  one label, 200 labels close together, and 200 labels spread over the int32
  range; each row against the one-label case, which does the least work;
- contract_edges: the forest of 10⁶ random edges among 2·10⁶ nodes, with the
  ids dense (0..2·10⁶-1) and the same graph with every id mapped to a spread
  out one below 2**62; the sparse row against the dense one.

    python benchmarks/bench_tables.py
    python benchmarks/bench_tables.py --rows 100000 --edges 100000
"""

import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from korlith import _kernels  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402


def table(title, rows):
    print(f"\n### {title}\n")
    print(f"| run | seconds | × {rows[0][0]} |")
    print("|---|---:|---:|")
    for name, seconds in rows:
        print(f"| {name} | {seconds:.3f} | {seconds / rows[0][1]:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    points = rng.normal(size=(args.rows, 8))
    close = rng.integers(0, 200, args.rows).astype(np.int32)
    spread = rng.choice(rng.integers(-2**31, 2**31 - 1, 200), args.rows).astype(np.int32)
    layouts = [("one label", np.zeros(args.rows, np.int32)), ("200 labels, close", close),
               ("200 labels, spread", spread)]
    times = best_of_interleaved(
        args.repeats,
        {name: lambda lab=lab: _kernels.label_means(points, lab) for name, lab in layouts})
    table(f"label_means of {args.rows:,} × 8 rows", list(times.items()))

    n = 2 * args.edges
    dense = rng.integers(0, n, (args.edges, 2))
    # An increasing map keeps each component's smallest id, so both give one forest.
    ids = np.sort(rng.choice(2**62, n, replace=False))
    sparse = ids[dense]
    assert np.array_equal(ids[_kernels.contract_edges(dense)], _kernels.contract_edges(sparse))
    times = best_of_interleaved(
        args.repeats,
        {name: lambda e=e: _kernels.contract_edges(e)
         for name, e in (("dense ids", dense), ("ids spread below 2**62", sparse))})
    table(f"contract_edges of {args.edges:,} random edges, {n:,} nodes", list(times.items()))


if __name__ == "__main__":
    main()

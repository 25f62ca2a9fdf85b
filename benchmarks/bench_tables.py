"""The table kernels of korlith._kernels on the label and id layouts they meet.

Everything in one run, side by side, each row the best of a few takes,
taken in turns (benchmarks/_timing.py), beside a baseline: a plain loop
doing the same work, compiled by bench_graphs.py's ``Baselines``:

- label_means: per-label counts, column sums and means of 10⁶ × 8 float64 rows, with
  one label, 200 labels close together, and 200 labels spread over the
  int32 range.  The baseline sorts the distinct labels and finds each row's
  by binary search, in C.  Each row is also given against the one-label
  kernel row, which does the least work;
- contract_edges: the forest of 10⁶ random edges among 2·10⁶ nodes, with the
  ids dense (0..2·10⁶-1) and the same graph with every id mapped to a spread
  out one below 2**62.  The baseline runs the C union-find over every id
  up to the largest on dense ids, and over the numbers NumPy's ``unique``
  gives them on spread ones.  Each row is also given against the dense
  kernel row.

    python benchmarks/bench_tables.py
    python benchmarks/bench_tables.py --rows 100000 --edges 100000
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from korlith import _kernels  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402
from bench_graphs import Baselines  # noqa: E402


def table(title, rows, least, baselines):
    """`rows` as (name, seconds); each also against the `least` row and
    against its baseline, named in `baselines` by row."""
    seconds = dict(rows)
    print(f"\n### {title}\n")
    print(f"| run | seconds | × {least} | × baseline |")
    print("|---|---:|---:|---:|")
    for name, t in rows:
        against = baselines.get(name)
        print(f"| {name} | {t:.3f} | {t / seconds[least]:.2f} | "
              f"{t / seconds[against]:.2f} |" if against else
              f"| {name} | {t:.3f} | {t / seconds[least]:.2f} | |")


def side_by_side(repeats, cases, check):
    """For each (kernel row, baseline row, kernel, baseline) of `cases`: the
    two rows, all timed in turns, their results checked equal by `check`."""
    runs, pairs = {}, {}
    for ours, plain, kernel, baseline in cases:
        check(kernel(), baseline(), ours)
        runs[ours], runs[plain] = kernel, baseline
        pairs[ours] = plain
    best = best_of_interleaved(repeats, runs)
    return [(name, best[name]) for name in runs], pairs


def same_sums(ours, theirs, layout):
    # The kernel adds as np.mean does, the baseline in row order: the keys
    # and counts agree to the byte, the sums to rounding.
    keys, counts, sums, _ = ours
    assert keys.tobytes() == theirs[0].tobytes() and counts.tobytes() == theirs[1].tobytes(), \
        f"label_means and its baseline number the labels differently on {layout}"
    assert np.allclose(sums, theirs[2], rtol=1e-9, atol=1e-9), \
        f"label_means and its baseline differ on {layout}"


def same_forest(ours, theirs, layout):
    assert np.array_equal(ours, theirs), f"contract_edges and its baseline differ on {layout}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    with tempfile.TemporaryDirectory() as directory:
        baselines = Baselines(directory)

    points = rng.normal(size=(args.rows, 8))
    close = rng.integers(0, 200, args.rows).astype(np.int32)
    spread = rng.choice(rng.integers(-2**31, 2**31 - 1, 200), args.rows).astype(np.int32)
    cases = [(f"label_means, {layout}", f"baseline: C sort and binary search, {layout}",
              lambda labels=labels: _kernels.label_means(points, labels),
              lambda labels=labels: baselines.label_sums(points, labels))
             for layout, labels in (("one label", np.zeros(args.rows, np.int32)),
                                    ("200 labels close", close),
                                    ("200 labels spread", spread))]
    rows, pairs = side_by_side(args.repeats, cases, same_sums)
    table(f"label_means of {args.rows:,} × 8 rows", rows, cases[0][0], pairs)

    n = 2 * args.edges
    dense = rng.integers(0, n, (args.edges, 2))
    # An increasing map keeps each component's smallest id, so both give one forest.
    ids = np.sort(rng.choice(2**62, n, replace=False))
    sparse = ids[dense]
    assert np.array_equal(ids[_kernels.contract_edges(dense)], _kernels.contract_edges(sparse))
    cases = [("contract_edges, dense ids", "baseline: C union-find over every id, dense ids",
              lambda: _kernels.contract_edges(dense),
              lambda: baselines.contract(dense, numbered=False)),
             ("contract_edges, ids spread below 2**62",
              "baseline: NumPy unique, then C union-find, ids spread below 2**62",
              lambda: _kernels.contract_edges(sparse),
              lambda: baselines.contract(sparse, numbered=True))]
    rows, pairs = side_by_side(args.repeats, cases, same_forest)
    table(f"contract_edges of {args.edges:,} random edges, {n:,} nodes", rows,
          cases[0][0], pairs)


if __name__ == "__main__":
    main()

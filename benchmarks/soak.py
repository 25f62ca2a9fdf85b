"""Soak: every function, on success and on each way it can fail, called over
and over, watching for memory that does not come back.

    python benchmarks/soak.py                  # 200,000 calls per case (about 35 min)
    python benchmarks/soak.py --scale 0.01     # 2,000 calls per case
    python benchmarks/soak.py --only refine    # cases whose name holds "refine"

For each case: a warm-up (so that caches, interned objects and the
allocator's pools are in place), then the calls, with three readings taken
before and after:

- RSS, from /proc/self/statm, over the second half of the calls: catches
  memory the modules allocate natively, which no Python tool sees.  The
  allocator grows its heap in steps now and then, whatever the case; a
  leak grows it in the second half as much as in the first;
- tracemalloc's traced total, over the second half as well: catches
  Python objects and NumPy buffers that stay behind;
- sys.getrefcount of every input of the case (and of the functions'
  defaults): catches a reference taken and never given back, even to an
  object that is never freed.

A case fails when a reading grows beyond noise: RSS by more than
--rss-slack KiB or the traced total by more than --traced-slack bytes over
the second half ("half"), and by more than a quarter of that in each of the
half's quarters ("least" is the smallest quarter; see `soak`), or any
reference count by anything.  The slacks do not depend on the number of
calls, so at full scale a leak of even a few bytes per call stands out.
The exit status is 1 when a case fails.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import tracemalloc
import types

import numpy as np

from korlith.algorithms.src.densegrp.binaries import cluster_refine as refine_module
from korlith.algorithms.src.linkgraph.binaries import graph_propagate as propagate_module
from korlith.algorithms.src.linkgraph.binaries.graph_components import find_connected_components
from korlith.graphs import AlgorithmInput, GraphWrapper, knn_graph

cluster_refine = refine_module.cluster_refine
weighted_label_propagation = propagate_module.weighted_label_propagation

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


# ------------------------------------------------------------------ inputs


class Rows:
    """A graph serving fixed row objects (any object, or an exception to
    raise), like GraphWrapper but free to hand out wrong ones."""

    def __init__(self, rows):
        self.rows = rows

    def to_numpy(self, i):
        row = self.rows[i]
        if isinstance(row, BaseException):
            # A fresh exception each time: raising the same instance again
            # would chain every earlier traceback onto it, a growth of the
            # soak's own making.
            raise type(row)(*row.args)
        return row


class Sub(np.ndarray):
    pass


def i64(*values):
    return np.array(values, dtype=np.int64)


def f32(*values):
    return np.array(values, dtype=np.float32)


def i32(*values):
    return np.array(values, dtype=np.int32)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


class Case:
    """One call, made over and over; `inputs` are the objects whose
    reference counts must not move.  A case that must fail names the
    exception it expects.  A case whose call computes distances runs a
    quarter of the calls: scikit-learn takes about a millisecond a call."""

    def __init__(self, name, call, inputs, raises=None):
        self.name = name
        self.call = call
        self.inputs = inputs
        self.raises = raises
        self.share = 4 if name.startswith("refine: success") or "NaN" in name else 1

    def once(self):
        if self.raises is None:
            self.call()
            return
        try:
            self.call()
        except self.raises:
            return
        raise AssertionError(f"{self.name}: no {self.raises.__name__}")


def component_cases():
    rng = np.random.default_rng(1)
    points = rng.normal(size=(20, 3))
    conn, _ = knn_graph(points, 3, symmetric=False)
    X = AlgorithmInput(20, [0, 7, 13])
    fcc = find_connected_components
    good = Rows([i64(1), i64(0, 2), i64(1)])
    # Strided, read-only and subclassed rows take the buffer path.
    odd_rows = Rows([i64(1, 1, 0)[::-1], readonly(i64(0, 2)), i64(1).view(Sub)])
    x3 = AlgorithmInput(3, [2])

    def with_x(**values):
        base = dict(n=3, labeled_indices=i64(2), labeled_count=1)
        return types.SimpleNamespace(**(base | values))

    def rows_after_good(bad):
        # Node 0's row binds first, so the bad one makes the view re-bind it.
        return Rows([i64(1), bad])

    cases = [
        ("success", lambda: fcc(X, conn), [X, conn], None),
        ("success, odd rows", lambda: fcc(x3, odd_rows), [x3, odd_rows], None),
        ("binding: too many", lambda: fcc(X, conn, conn), [X, conn], TypeError),
        ("binding: keyword", lambda: fcc(X, connections=conn, extra=1), [X, conn], TypeError),
        ("X.n missing", lambda: fcc(object(), good), [good], AttributeError),
        ("X.n not an int", lambda: fcc(with_x(n="3"), good), [good], TypeError),
        ("X.n too large", lambda: fcc(with_x(n=2**40), good), [good], OverflowError),
        ("X.n negative", lambda: fcc(with_x(n=-1), good), [good], ValueError),
        ("labels int32", lambda: fcc(with_x(labeled_indices=i32(2)), good), [good], ValueError),
        ("labels read-only", lambda: fcc(with_x(labeled_indices=readonly(i64(2))), good),
         [good], ValueError),
        ("labels a list", lambda: fcc(with_x(labeled_indices=[2]), good), [good], TypeError),
        ("count beyond labels", lambda: fcc(with_x(labeled_count=5), good), [good], ValueError),
        ("label out of range", lambda: fcc(with_x(labeled_indices=i64(9)), good), [good],
         ValueError),
        ("to_numpy raises", lambda: fcc(x3, Rows([i64(1), KeyError("row")])), [x3], KeyError),
        ("row a list", lambda: fcc(x3, rows_after_good([0])), [x3], TypeError),
        ("row None", lambda: fcc(x3, rows_after_good(None)), [x3], TypeError),
        ("row int32", lambda: fcc(x3, rows_after_good(i32(0))), [x3], ValueError),
        ("row 2-D", lambda: fcc(x3, rows_after_good(i64(0).reshape(1, 1))), [x3], ValueError),
        ("row out of range", lambda: fcc(x3, rows_after_good(i64(0, 7))), [x3], ValueError),
        ("no to_numpy", lambda: fcc(x3, object()), [x3], AttributeError),
    ]
    return [Case("components: " + name, call, inputs, raises)
            for name, call, inputs, raises in cases]


def propagation_cases():
    rng = np.random.default_rng(2)
    points = rng.normal(size=(20, 3))
    conn, weights = knn_graph(points, 3)
    labels = np.full(20, -1, dtype=np.int32)
    labels[::5] = rng.integers(0, 3, size=4)
    wlp = weighted_label_propagation
    chain_rows = Rows([i64(), i64(0), i64(1)])
    chain_weights = Rows([f32(), f32(1.0), f32(1.0)])

    def fresh():
        return labels.copy()

    def chain(**kw):
        return wlp(kw.get("rows", chain_rows), kw.get("weights", chain_weights),
                   np.array([3, -1, -1], dtype=np.int32))

    def second_fails(bad, side="rows"):
        # Node 1 is processed with good rows, then node 2's row is bad.
        good = chain_rows if side == "weights" else chain_weights
        rows = Rows([i64(), i64(0), bad]) if side == "rows" else chain_rows
        weight_rows = Rows([f32(), f32(1.0), bad]) if side == "weights" else good
        return lambda: chain(rows=rows, weights=weight_rows)

    cases = [
        ("success", lambda: wlp(conn, weights, fresh()), [conn, weights], None),
        ("success, keywords", lambda: wlp(conn, weights, fresh(), max_iterations=3,
                                          tolerance=0.0), [conn, weights], None),
        ("no sweep", lambda: wlp(conn, weights, fresh(), 0), [conn, weights], None),
        ("labels None", lambda: wlp(conn, weights, None), [conn, weights], None),
        ("binding: too few", lambda: wlp(conn, weights), [conn, weights], TypeError),
        ("labels int64", lambda: wlp(conn, weights, fresh().astype(np.int64)),
         [conn, weights], ValueError),
        ("labels read-only", lambda: wlp(conn, weights, readonly(fresh())), [conn, weights],
         ValueError),
        ("labels strided", lambda: wlp(conn, weights, np.repeat(fresh(), 2)[::2]),
         [conn, weights], ValueError),
        ("max_iterations negative", lambda: wlp(conn, weights, fresh(), -1), [conn, weights],
         OverflowError),
        ("tolerance a string", lambda: wlp(conn, weights, fresh(), 5, "x"), [conn, weights],
         TypeError),
        ("to_numpy raises", second_fails(KeyError("row")), [chain_rows, chain_weights],
         KeyError),
        ("neighbour row a list", second_fails([1]), [chain_rows, chain_weights], TypeError),
        ("neighbour row None", second_fails(None), [chain_rows, chain_weights], TypeError),
        ("neighbour row int32", second_fails(i32(1)), [chain_rows, chain_weights], ValueError),
        ("neighbour out of range", second_fails(i64(1, 5)), [chain_rows, chain_weights],
         ValueError),
        ("weight row float64", second_fails(np.ones(1), "weights"),
         [chain_rows, chain_weights], ValueError),
        ("weight row short", second_fails(f32(), "weights"), [chain_rows, chain_weights],
         ValueError),
        ("weight row None", second_fails(None, "weights"), [chain_rows, chain_weights],
         TypeError),
    ]
    return [Case("propagation: " + name, call, inputs, raises)
            for name, call, inputs, raises in cases]


class Delegating:
    """A metric that is not scikit-learn's own, so every distance is one call."""

    def __init__(self, real):
        self.real = real

    def pairwise(self, X, Y):
        return self.real.pairwise(X, Y)


class SingleCalls:
    def __init__(self, real):
        self.real = real

    def get_metric(self, *args, **kwargs):
        return Delegating(self.real.get_metric(*args, **kwargs))


def refine_cases():
    rng = np.random.default_rng(3)
    points = rng.normal(scale=4.0, size=(12, 3))
    labels = rng.integers(-1, 4, size=12).astype(np.int32)
    StrSub = type("StrSub", (str,), {})
    small_points = np.array([[0.0, 0.0], [0.2, 0.0], [5.0, 5.0], [0.1, 0.1]])
    small_labels = i32(0, 0, 1, -1)
    nan_points = small_points.copy()
    nan_points[3] = np.nan
    cr = cluster_refine
    real = refine_module.DistanceMetric
    singles = SingleCalls(real)

    def single_calls(call):
        def run():
            refine_module.DistanceMetric = singles
            try:
                return call()
            finally:
                refine_module.DistanceMetric = real
        return run

    common = [points, labels]
    cases = [
        ("success", lambda: cr(points, labels), common, None),
        ("success, merge", lambda: cr(points, labels, threshold=3), common, None),
        ("success, manhattan", lambda: cr(points, labels, "minkowski", 1, 2), common, None),
        ("success, chebyshev", lambda: cr(points, labels, metric="chebyshev"), common, None),
        ("success, one call per pair", single_calls(lambda: cr(points, labels, threshold=3)),
         common, None),
        ("success, subclass labels", lambda: cr(points, labels.view(Sub), threshold=2), common,
         None),
        ("all noise", lambda: cr(points, np.full(12, -1, dtype=np.int32)), [points], None),
        ("binding: too few", lambda: cr(points), [points], TypeError),
        ("points float32", lambda: cr(points.astype(np.float32), labels), [labels],
         ValueError),
        ("points read-only", lambda: cr(readonly(points), labels), [labels], ValueError),
        ("points 1-D", lambda: cr(points[0], labels), [points, labels], ValueError),
        ("labels a list", lambda: cr(points, [0, 1]), [points], TypeError),
        ("labels int64", lambda: cr(points, labels.astype(np.int64)), [points], ValueError),
        ("labels None", lambda: cr(points, None), [points], AttributeError),
        ("metric a str subclass", lambda: cr(points, labels, StrSub("x")),
         common, TypeError),
        ("metric unknown", lambda: cr(points, labels, "nope"), common, ValueError),
        ("p too large", lambda: cr(points, labels, p=2**40), common, OverflowError),
        ("threshold a string", lambda: cr(points, labels, threshold="1"), common, TypeError),
        ("fewer labels than rows", lambda: cr(points, labels[:-1]), [points], IndexError),
        ("fewer labels, all noise", lambda: cr(points, np.full(11, -1, dtype=np.int32)),
         [points], ValueError),
        ("NaN point", lambda: cr(nan_points, small_labels), [nan_points, small_labels],
         ValueError),
        ("NaN point, one call per pair", single_calls(lambda: cr(nan_points, small_labels)),
         [nan_points, small_labels], ValueError),
    ]
    return [Case("refine: " + name, call, inputs, raises)
            for name, call, inputs, raises in cases]


# ------------------------------------------------------------------- soak


def watched(case):
    """The objects whose reference counts are read: the case's inputs and
    every default the functions hand in."""
    defaults = []
    for f in (find_connected_components, weighted_label_propagation, cluster_refine):
        defaults.extend(f.__defaults__ or ())
    return list(case.inputs) + defaults


SEGMENTS = 4


def soak(case, calls, warmup):
    """(RSS growth, traced growth, reference-count drifts) over the second
    half of `calls` calls, the growths as (total, smallest of the four
    quarters of that half).

    The interpreter and the C allocator grow now and then by a step of a
    MiB or two, whatever the case: the heap after fragmentation, and the
    interpreter's table of interned strings, which every failed call churns
    (its traceback entry interns its names anew and lets them go) and
    which is therefore rebuilt at its full size, a block of some MiB, every
    ten thousand failed calls or so.  A leak grows with every call instead,
    so it shows in each quarter.  Tracing slows every allocation down, so it runs for the
    second half only; a block it did not see allocated that is reallocated
    in there counts in full, but in one quarter only."""
    for _ in range(warmup):
        case.once()
    objects = watched(case)
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    half = calls // 2
    marks = {half + (calls - half) * q // SEGMENTS for q in range(SEGMENTS)}
    rss, traced = [], []

    def reading():
        gc.collect()
        rss.append(rss_bytes())
        traced.append(tracemalloc.get_traced_memory()[0])

    for k in range(calls):
        if k == half:
            tracemalloc.start()
        if k in marks:
            reading()
        case.once()
    reading()
    tracemalloc.stop()
    # Read exactly as before: a zip's tuple would hold one more reference.
    after = [sys.getrefcount(o) for o in objects]
    drift = [a - b for a, b in zip(after, counts)]

    def growth(series):
        steps = [b - a for a, b in zip(series, series[1:])]
        return series[-1] - series[0], min(steps)

    return growth(rss), growth(traced), drift


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=200_000, help="calls per case")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies --calls")
    parser.add_argument("--only", default="", help="run only cases whose name holds this")
    parser.add_argument("--rss-slack", type=int, default=1024, help="KiB of RSS growth allowed")
    parser.add_argument("--traced-slack", type=int, default=16 * 1024,
                        help="bytes of traced growth allowed")
    args = parser.parse_args(argv)
    calls = max(int(args.calls * args.scale), 10)
    warmup = max(calls // 20, 5)

    cases = [c for c in component_cases() + propagation_cases() + refine_cases()
             if args.only in c.name]
    print(f"{len(cases)} cases, {calls:,} calls each (after {warmup:,} to warm up)")
    print(f"{'':<46} {'':>8} {'RSS KiB':>15} {'traced bytes':>19}")
    print(f"{'case':<46} {'calls':>8} {'half':>8} {'least':>6} {'half':>10} {'least':>8} "
          f"{'refs':>5}  verdict")
    failed = []
    for case in cases:
        (rss, rss_least), (traced, traced_least), drift = soak(
            case, calls // case.share, warmup)
        # A quarter's share of the slack is what every quarter must exceed.
        bad = (
            (rss > args.rss_slack * 1024 and rss_least > args.rss_slack * 1024 / SEGMENTS)
            or (traced > args.traced_slack and traced_least > args.traced_slack / SEGMENTS)
            or any(drift)
        )
        refs = max(drift, key=abs) if drift else 0
        print(f"{case.name:<46} {calls // case.share:>8,} {rss / 1024:>8.0f} "
              f"{rss_least / 1024:>6.0f} {traced:>10,} {traced_least:>8,} {refs:>5}  "
              f"{'GROWS' if bad else 'ok'}", flush=True)
        if bad:
            failed.append(case.name)
    print(f"RSS at the end {rss_bytes() / 2**20:.1f} MiB")
    if failed:
        print(f"{len(failed)} case(s) grew beyond noise: {', '.join(failed)}")
        return 1
    print("no growth beyond noise")
    return 0


if __name__ == "__main__":
    sys.exit(main())

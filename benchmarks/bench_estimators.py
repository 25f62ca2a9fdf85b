"""The scikit-learn estimators beside their peers: accuracy tables and fit times.

Three sections, each run with ``--only`` (all of them by default):

- ``demo``: the demo's two tables (KNNLabelPropagation in both orders
  against LabelSpreading(kernel="knn") and LabelPropagation(kernel="knn") on
  the digits over several labelled draws; ClusterRefiner(HDBSCAN()) against
  HDBSCAN() on four bundled data sets), then each semi-supervised method's
  fit time over LabelSpreading's, draw by draw.
- ``peers``: mean and worst accuracy on the unlabelled samples over
  ``--seeds`` labelled draws (seeds 0..N-1, or from ``--first-seed``), for
  KNNLabelPropagation's walk (with and without its class mass
  normalisation) and its first-label rule in both orders against
  LabelSpreading(kernel="knn"), LabelPropagation(kernel="knn"),
  KNeighborsClassifier(3) fitted on the labelled samples alone and
  SelfTrainingClassifier(KNeighborsClassifier(3)), on the digits, iris,
  breast cancer and a synthetic set (make_classification), standardised,
  with 2%, 5% and 20% of the samples labelled.  The last column is the walk
  less the best peer.  The walk's settings were chosen on seeds 100-159;
  the table reports seeds 0-9.
- ``scale``: fit times on 16-dimensional blobs with 1% labelled, exact and
  approximate neighbours against LabelSpreading(kernel="knn"), each fit in a
  child process that is stopped after ``--timeout`` seconds.

- ``order``: the nearest-first visiting order of a fit, over a 10-NN-like
  CSR graph of ``--order-sizes`` nodes (a ring lattice, each node linked to
  its five nearest on either side, ids shuffled so rows are scattered in
  memory) with 1% of the nodes as sources: korlith's ``nearest_first``
  kernel against the anchor, SciPy's multi-source ``dijkstra`` (min_only)
  followed by the sort by (distance, id) that the fit needs.  Each runs in
  a child process that reports its time and its peak memory above the
  graph's own.

- ``walk``: one step of the walk over the same lattice (10 classes, 1%
  labelled): the ``csr_walk_step`` kernel on 1, 4 and 8 threads against the
  anchor, SciPy's sparse product with the labelled rows set back, best of
  ``--repeats`` interleaved rounds.

Everything else runs on one thread, so the accuracies are the same on every
machine; the times are not, but the ones in one section are taken side by
side in one run.

    python benchmarks/bench_estimators.py --only peers --seeds 10
    python benchmarks/bench_estimators.py --only peers --seeds 5 --first-seed 100
    python benchmarks/bench_estimators.py --only scale --sizes 10000 100000 1000000
    python benchmarks/bench_estimators.py --only scale --sizes 2000 20000   # quick
    python benchmarks/bench_estimators.py --only order --order-sizes 1000000 10000000
    python benchmarks/bench_estimators.py --only walk
"""

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

from korlith.demo import data, peers, tables

K = 10
SHARES = (0.02, 0.05, 0.2)
PEER_DATASETS = ("digits", "iris", "breast cancer", "synthetic")
SIZES = (10_000, 100_000)
SCALE_LABELLED = 0.01
TIMEOUT = 600.0

PEER_METHODS = {
    "walk": "KNNLabelPropagation()",
    "plain walk": "KNNLabelPropagation(class_mass=None)",
    "nearest": "KNNLabelPropagation(mode='first')",
    "index": "KNNLabelPropagation(mode='first', order='index')",
    "spreading": "LabelSpreading(kernel='knn')",
    "propagation": "LabelPropagation(kernel='knn')",
    "knn": "KNeighborsClassifier(3), labelled rows",
    "self-training": "SelfTrainingClassifier(KNeighborsClassifier(3))",
}
OURS = ("walk", "plain walk", "nearest", "index")
SCALE_METHODS = {
    "exact": "KNNLabelPropagation(neighbors='exact')",
    "approximate": "KNNLabelPropagation(neighbors='approximate')",
    "spreading": "LabelSpreading(kernel='knn')",
}


def make_model(method, k):
    """A fresh model by its key in PEER_METHODS or SCALE_METHODS."""
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.semi_supervised import LabelPropagation, LabelSpreading, SelfTrainingClassifier

    from korlith import KNNLabelPropagation

    if method == "walk":
        return KNNLabelPropagation(n_neighbors=k)
    if method == "plain walk":
        return KNNLabelPropagation(n_neighbors=k, class_mass=None)
    if method in ("nearest", "index"):
        return KNNLabelPropagation(n_neighbors=k, mode="first", order=method)
    if method == "knn":
        return _LabelledOnly(KNeighborsClassifier(3))
    if method == "self-training":
        return SelfTrainingClassifier(KNeighborsClassifier(3))
    if method in ("exact", "approximate"):
        return KNNLabelPropagation(n_neighbors=k, neighbors=method)
    if method == "spreading":
        return LabelSpreading(kernel="knn", n_neighbors=k)
    if method == "propagation":
        # 1000 iterations do not always settle LabelPropagation on these
        # graphs; its transduction is scored as it stands, as a user gets it.
        return LabelPropagation(kernel="knn", n_neighbors=k)
    raise ValueError(f"unknown method {method!r}")


class _LabelledOnly:
    """A supervised classifier fitted on the labelled samples alone, as a
    user without a semi-supervised method would fit it."""

    def __init__(self, model):
        self.model = model

    def fit(self, X, given):
        known = given != -1
        self.model.fit(X[known], given[known])
        return self

    def predict(self, X):
        return self.model.predict(X)


def load(name):
    """Standardised features and classes of a peer data set."""
    from sklearn.datasets import make_classification
    from sklearn.preprocessing import StandardScaler

    if name == "synthetic":
        # Five classes of two clusters each in 20 dimensions, half of them
        # informative: a set on which neighbour graphs are not trivially right.
        X, y = make_classification(
            n_samples=2000, n_features=20, n_informative=10, n_redundant=5,
            n_classes=5, n_clusters_per_class=2, random_state=0,
        )
    else:
        X, y = data.load_data(name)
    return StandardScaler().fit_transform(X), y


def draw(y, share, seed):
    """The labels of one draw: `share` of the samples kept, the rest -1.

    The draw is uniform among those that hold at least one label of every
    class: a draw that misses a class is replaced by the generator's next
    one, so no method is scored on a class that it cannot know.  A draw
    that holds every class is the draw the demo makes for the same seed.
    """
    n = y.size
    classes = np.unique(y)
    size = max(data.labelled_count(n, share), classes.size)
    rng = np.random.default_rng(seed)
    while True:
        known = rng.choice(n, size=size, replace=False)
        if np.unique(y[known]).size == classes.size:
            break
    given = np.full(n, -1, dtype=np.int64)
    given[known] = y[known]
    return given


def fit_and_score(model, X, y, given):
    """Fit time in seconds and accuracy on the unlabelled samples."""
    from sklearn.exceptions import ConvergenceWarning

    hidden = given == -1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        model.fit(X, given)
        seconds = time.perf_counter() - start
    # Self-training leaves -1 in transduction_ where it never grew
    # confident; its predictions are what a user gets for those samples.
    found = model.transduction_ if hasattr(model, "label_distributions_") else model.predict(X)
    return seconds, float(np.mean(found[hidden] == y[hidden]))


# ------------------------------------------------------------------ demo


def demo_section(seeds, labelled, k):
    kwargs = {"seeds": range(seeds), "labelled": labelled, "n_neighbors": k}
    figures = peers.propagation_figures(**kwargs)
    print(f"digits, {100 * labelled:g}% labelled, seeds 0-{seeds - 1}")
    print(tables.render(peers.PROPAGATION_HEAD, peers.propagation_rows(figures)))
    reference = next(name for name in figures if name.startswith("LabelSpreading"))
    for name, (_, ours) in figures.items():
        if name == reference:
            continue
        ratios = sorted(a / b for a, b in zip(ours, figures[reference][1], strict=True))
        print(f"fit time {name} / LabelSpreading, per draw: "
              f"median {ratios[len(ratios) // 2]:.2f}, range {ratios[0]:.2f}-{ratios[-1]:.2f}")
    print()
    print(tables.render(peers.REFINER_HEAD, peers.refiner_rows(),
                             text_columns=2))


# ----------------------------------------------------------------- peers


def peer_figures(datasets, shares, seeds, k):
    """{(data set, share): {method: [accuracy per seed]}}."""
    from threadpoolctl import threadpool_limits

    figures = {}
    with threadpool_limits(limits=1):
        for name in datasets:
            X, y = load(name)
            for share in shares:
                scores = figures[name, share] = {m: [] for m in PEER_METHODS}
                for seed in seeds:
                    given = draw(y, share, seed)
                    for method in PEER_METHODS:
                        scores[method].append(fit_and_score(make_model(method, k), X, y, given)[1])
    return figures


def peer_rows(figures):
    rows = []
    last = None
    for (name, share), scores in figures.items():
        means = {m: 100 * np.mean(s) for m, s in scores.items()}
        cells = [f"{means[m]:.2f} / {100 * min(s):.1f}" for m, s in scores.items()]
        best_peer = max(v for m, v in means.items() if m not in OURS)
        rows.append((name if name != last else "", f"{100 * share:g}%", *cells,
                     f"{means['walk'] - best_peer:+.2f}"))
        last = name
    return rows


def peers_section(datasets, shares, seeds, k, first_seed=0):
    figures = peer_figures(datasets, shares, range(first_seed, first_seed + seeds), k)
    head = ("data set", "labelled", "walk", "walk, class_mass=None", "first, nearest", "first, index", "LabelSpreading",
            "LabelPropagation", "k-NN(3), labelled", "self-training", "walk - best peer")
    print(f"accuracy on the unlabelled samples, mean / worst over seeds "
          f"{first_seed}-{first_seed + seeds - 1} (%), n_neighbors={k}, standardised "
          f"features; walk (with and without class_mass), first nearest and first index "
          f"are KNNLabelPropagation's modes "
          f"and orders; LabelSpreading and LabelPropagation scikit-learn's with "
          f"kernel='knn'; k-NN(3) is fitted on the labelled samples alone, self-training "
          f"wraps it")
    print(tables.render(head, peer_rows(figures), text_columns=2))


# ----------------------------------------------------------------- scale


def blobs(n, seed=0):
    """16-dimensional blobs around ten centres, close enough to overlap."""
    from sklearn.datasets import make_blobs

    return make_blobs(n_samples=n, n_features=16, centers=10, cluster_std=4.0, random_state=seed)


def scale_child(method, n, k, labelled):
    """One fit, in this process: prints its time and accuracy as JSON.

    The first approximate fit in a process pays for imports and first
    touches of memory; a fit on 5,000 blobs takes that cost first and is
    reported apart.
    """
    from threadpoolctl import threadpool_limits

    X, y = blobs(n)
    given = draw(y, labelled, 0)
    warmup = None
    with threadpool_limits(limits=1):
        if method == "approximate":
            small, small_y = blobs(5000, seed=1)
            warmup = fit_and_score(make_model(method, k), small, small_y,
                                   draw(small_y, labelled, 0))[0]
        seconds, accuracy = fit_and_score(make_model(method, k), X, y, given)
    print(json.dumps({"seconds": seconds, "accuracy": accuracy, "warmup": warmup}))


def scale_run(method, n, k, labelled, timeout):
    """The child's figures as a dict, or a dict saying why there are none."""
    command = [sys.executable, "-P", __file__, "--child", method, str(n), str(k), str(labelled)]
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1",
           "MKL_NUM_THREADS": "1", "NUMBA_NUM_THREADS": "1"}
    try:
        proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"stopped": f"stopped at {timeout:g} s"}
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["?"])[-1]
        return {"stopped": f"failed: {last[:60]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def scale_section(sizes, methods, k, labelled, timeout):
    print(f"fit time and accuracy on the unlabelled samples: 16-dimensional blobs, "
          f"{100 * labelled:g}% labelled, n_neighbors={k}, one thread, "
          f"each fit stopped after {timeout:g} s")
    rows = []
    for n in sizes:
        results = {}
        for method in methods:
            results[method] = result = scale_run(method, n, k, labelled, timeout)
            print(f"  {n:,} {SCALE_METHODS[method]}: {result}", file=sys.stderr, flush=True)
        # A fit that was stopped took longer than the timeout: its ratio is
        # a bound.
        reference = results.get("spreading", {})
        theirs = reference.get("seconds")
        for i, (method, result) in enumerate(results.items()):
            ratio = ""
            if "stopped" in result:
                took, accuracy = result["stopped"], ""
                if theirs is not None:
                    ratio = f"> {timeout / theirs:.2f}"
            else:
                took, accuracy = tables.seconds(result["seconds"]), f"{100 * result['accuracy']:.2f}%"
                if theirs is not None:
                    ratio = f"{result['seconds'] / theirs:.2f}"
                elif "stopped" in reference:
                    ratio = f"< {result['seconds'] / timeout:.2f}"
            warmup = result.get("warmup")
            rows.append((f"{n:,}" if i == 0 else "", SCALE_METHODS[method], took, ratio,
                         accuracy, tables.seconds(warmup) if warmup is not None else ""))
    print(tables.render(
        ("samples", "method", "fit time", "/ LabelSpreading", "accuracy", "warm-up"),
        rows, text_columns=2))


# ----------------------------------------------------------------- order


ORDER_SIZES = (1_000_000,)
ORDER_METHODS = {
    "anchor": "SciPy dijkstra(min_only) + lexsort",
    "korlith": "korlith._kernels.nearest_first",
    "korlith8": "korlith._kernels.nearest_first, n_jobs=8",
}


def lattice(n, seed=0):
    """A 10-NN-like CSR graph (float32 lengths, int32 ids) and its sources,
    built a million rows at a time so that no temporary outgrows the graph."""
    from scipy.sparse import csr_array

    rng = np.random.default_rng(seed)
    ids = rng.permutation(n).astype(np.int32)
    where = np.empty(n, dtype=np.int64)
    where[ids] = np.arange(n)
    position = np.cumsum(rng.random(n))
    offsets = np.array([-5, -4, -3, -2, -1, 1, 2, 3, 4, 5])
    indices = np.empty(10 * n, dtype=np.int32)
    lengths = np.empty(10 * n, dtype=np.float32)
    step = 1 << 20
    for start in range(0, n, step):
        rows = np.arange(start, min(start + step, n))
        on_ring = where[rows][:, None]
        near = (on_ring + offsets) % n
        cols = ids[near]
        d = np.abs(position[near] - position[on_ring]).astype(np.float32)
        order = np.argsort(cols, axis=1)
        indices[10 * start:10 * rows[-1] + 10] = np.take_along_axis(cols, order, 1).ravel()
        lengths[10 * start:10 * rows[-1] + 10] = np.take_along_axis(d, order, 1).ravel()
    indptr = np.arange(0, 10 * n + 1, 10, dtype=np.int64)
    graph = csr_array((lengths, indices, indptr), shape=(n, n))
    sources = np.flatnonzero(rng.random(n) < 0.01)
    return graph, sources


def _resident_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def order_child(method, n):
    import ctypes

    graph, sources = lattice(n)
    # Freed memory goes back to the system first, so that the call's own
    # allocations show; then Linux resets the peak resident size on "5" to clear_refs: the peak is
    # then the call's, not the graph building's.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = _resident_kb("VmRSS")
    start = time.perf_counter()
    if method == "anchor":
        from scipy.sparse.csgraph import dijkstra

        hops = dijkstra(graph, directed=True, indices=sources, min_only=True)
        visit = np.lexsort((np.arange(n), hops))
    else:
        from korlith._kernels import nearest_first

        visit, hops = nearest_first(graph.indptr, graph.indices, graph.data, sources,
                                    n_jobs=8 if method == "korlith8" else 1)
    seconds = time.perf_counter() - start
    extra = _resident_kb("VmHWM") - before
    print(json.dumps({"seconds": seconds, "extra_mb": extra / 1024,
                      "graph_mb": before / 1024, "head": visit[:1000:37].tolist(),
                      "reached": int(np.isfinite(hops).sum())}))


def order_section(sizes, timeout):
    print("nearest-first order of a 10-NN-like graph (ring lattice, shuffled ids), 1% of "
          "the nodes as sources, one thread unless the row says, each run in a child process; "
          "memory is the peak above the graph's own")
    rows = []
    for n in sizes:
        results = {}
        for method in ORDER_METHODS:
            command = [sys.executable, "-P", __file__, "--order-child", method, str(n)]
            try:
                proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
                results[method] = json.loads(proc.stdout.strip().splitlines()[-1])
            except (subprocess.TimeoutExpired, IndexError, json.JSONDecodeError):
                results[method] = {"stopped": True}
            print(f"  {n:,} {method}: {results[method]}", file=sys.stderr, flush=True)
        anchor = results["anchor"]
        for i, (method, result) in enumerate(results.items()):
            if "stopped" in result:
                rows.append((f"{n:,}" if i == 0 else "", ORDER_METHODS[method], "stopped",
                             "", "", ""))
                continue
            same = "" if method == "anchor" or "head" not in anchor else (
                "yes" if result["head"] == anchor["head"] and
                result["reached"] == anchor["reached"] else "NO")
            ratio = (f"{result['seconds'] / anchor['seconds']:.2f}"
                     if "seconds" in anchor else "")
            rows.append((f"{n:,}" if i == 0 else "", ORDER_METHODS[method],
                         tables.seconds(result["seconds"]), ratio,
                         f"{result['extra_mb']:,.0f} MB", same))
    print(tables.render(("nodes", "method", "time", "/ anchor", "memory", "same order"),
                        rows, text_columns=2))


# ------------------------------------------------------------------ walk


def walk_section(n, repeats):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _timing import best_of_interleaved

    from korlith._kernels import csr_walk_step
    from korlith.estimators._label_propagation import _Steps

    graph, sources = lattice(n)
    steps = _Steps(graph).matrix
    seeded = np.zeros(n, dtype=bool)
    seeded[sources] = True
    mass = np.random.default_rng(0).random((n, 10), dtype=np.float32)
    out = np.empty_like(mass)

    def anchor():
        moved = steps @ mass
        moved[sources] = mass[sources]
        return moved

    runs = {"anchor: SciPy steps @ mass, labelled rows set back": anchor}
    for threads in (1, 4, 8):
        runs[f"korlith: csr_walk_step, n_jobs={threads}"] = (
            lambda t=threads: csr_walk_step(steps.indptr, steps.indices, steps.data, mass,
                                            seeded, out, n_jobs=t))
    best = best_of_interleaved(repeats, runs)
    np.testing.assert_allclose(out, anchor(), rtol=1e-5, atol=1e-6)
    reference = best["anchor: SciPy steps @ mass, labelled rows set back"]
    print(f"one walk step over the {n:,}-node lattice, 10 classes, best of {repeats} "
          f"interleaved rounds")
    print(tables.render(("row", "time", "/ anchor"),
                        [(name, tables.seconds(t), f"{t / reference:.2f}")
                         for name, t in best.items()], text_columns=1))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--order-child":
        order_child(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        method, n, k, labelled = sys.argv[2:6]
        scale_child(method, int(n), int(k), float(labelled))
        return

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append",
                        choices=("demo", "peers", "scale", "order", "walk"),
                        help="run this section only (repeatable; default all)")
    parser.add_argument("--seeds", type=int, default=len(peers.SEEDS),
                        help="labelled draws, seeds 0..N-1 (default %(default)s)")
    parser.add_argument("--first-seed", type=int, default=0,
                        help="peers section: the first labelled draw (default 0)")
    parser.add_argument("--labelled", type=float, default=peers.LABELLED,
                        help="demo section: share of labelled images (default %(default)s)")
    parser.add_argument("--k", type=int, default=K, help="neighbours per sample (default 10)")
    parser.add_argument("--datasets", nargs="+", default=PEER_DATASETS,
                        choices=PEER_DATASETS, help="peers section: data sets")
    parser.add_argument("--shares", nargs="+", type=float, default=SHARES,
                        help="peers section: labelled shares (default 0.02 0.05 0.2)")
    parser.add_argument("--sizes", nargs="+", type=int, default=SIZES,
                        help="scale section: sample counts (default 10000 100000)")
    parser.add_argument("--methods", nargs="+", default=list(SCALE_METHODS),
                        choices=list(SCALE_METHODS), help="scale section: methods")
    parser.add_argument("--timeout", type=float, default=TIMEOUT,
                        help="scale section: seconds before a fit is stopped (default 600)")
    parser.add_argument("--order-sizes", nargs="+", type=int, default=ORDER_SIZES,
                        help="order section: node counts (default 1000000)")
    parser.add_argument("--walk-size", type=int, default=1_000_000,
                        help="walk section: node count (default 1000000)")
    parser.add_argument("--repeats", type=int, default=5,
                        help="walk section: interleaved rounds (default 5)")
    args = parser.parse_args()

    sections = args.only or ["demo", "peers", "scale", "order", "walk"]
    if "demo" in sections:
        demo_section(args.seeds, args.labelled, args.k)
        print()
    if "peers" in sections:
        peers_section(args.datasets, args.shares, args.seeds, args.k, args.first_seed)
        print()
    if "scale" in sections:
        scale_section(args.sizes, args.methods, args.k, SCALE_LABELLED, args.timeout)
        print()
    if "order" in sections:
        order_section(args.order_sizes, args.timeout)
        print()
    if "walk" in sections:
        walk_section(args.walk_size, args.repeats)


if __name__ == "__main__":
    main()

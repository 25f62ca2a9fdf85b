"""How fast weighted_label_propagation is, and how good its labels are.

Three numbers for one random k-nearest-neighbour graph with real class
structure (points from sklearn's make_classification, a few per cent of them
labelled), side by side:

- call:  weighted_label_propagation on the GraphWrapper stand-ins;
- floor: a plain Python loop that makes exactly the to_numpy requests the call
         makes, in the same order, and nothing else.  The call cannot beat
         it, since those requests are Python code it has to run; what it adds
         on top is the whole cost of the native side;
- floor from C: the same requests driven by map() over bound methods, one
         graph after the other.  Entering Python from native code costs more
         than a call between two Python functions, and the call pays that
         on every request; this line shows how much of the gap that is;
- sklearn: LabelSpreading(kernel="knn") on the same points and labels, with
         its accuracy on the unlabelled points beside ours.

The request sequence comes from one untimed run of the call over graphs that
record what is asked of them.

    python benchmarks/bench_propagate.py            # n = 200,000
    python benchmarks/bench_propagate.py --n 20000  # quicker
"""

import argparse
import collections
import time

import numpy as np
from sklearn.datasets import make_classification
from sklearn.semi_supervised import LabelSpreading

from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
    weighted_label_propagation,
)
from korlith.graphs import knn_graph

TARGET = 1.15  # call / floor


class Recording:
    """Passes requests on to a graph and keeps the node of each."""

    def __init__(self, graph):
        self.graph = graph
        self.nodes = []

    def to_numpy(self, i):
        self.nodes.append(i)
        return self.graph.to_numpy(i)


def make_problem(n, k, labelled, seed):
    x, y = make_classification(
        n_samples=n,
        n_features=5,
        n_informative=4,
        n_redundant=0,
        n_classes=4,
        n_clusters_per_class=1,
        class_sep=1.5,
        random_state=seed,
    )
    rng = np.random.default_rng(seed)
    known = rng.random(n) < labelled
    semi = np.where(known, y, -1).astype(np.int32)
    connections, weights = knn_graph(x, k)
    return x, y, semi, connections, weights


def best_of(repeats, runs):
    """Least wall time of each `run(prepare())` over `repeats` rounds.

    `runs` maps a name to (run, prepare).  The runs take turns within each
    round, so a slow spell of a shared machine hits all of them alike.
    """
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(repeats):
        for name, (run, prepare) in runs.items():
            state = prepare()
            start = time.perf_counter()
            run(state)
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def replay(connections, weights, nodes):
    for i in nodes:
        connections.to_numpy(i)
        weights.to_numpy(i)


def replay_from_c(connections, weights, nodes):
    collections.deque(map(connections.to_numpy, nodes), 0)
    collections.deque(map(weights.to_numpy, nodes), 0)


def accuracy(predicted, truth, unlabelled):
    return float(np.mean(predicted[unlabelled] == truth[unlabelled]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000, help="number of points")
    parser.add_argument("--k", type=int, default=10, help="neighbours per point")
    parser.add_argument("--labelled", type=float, default=0.05, help="labelled fraction")
    parser.add_argument("--repeats", type=int, default=9, help="timed rounds, best counts")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sklearn-repeats", type=int, default=2,
                        help="timed LabelSpreading fits (each takes seconds at full size)")
    parser.add_argument("--no-sklearn", action="store_true", help="skip LabelSpreading")
    args = parser.parse_args()

    x, y, semi, connections, weights = make_problem(args.n, args.k, args.labelled, args.seed)
    unlabelled = semi == -1
    print(f"n={args.n} k={args.k} labelled={int((~unlabelled).sum())} "
          f"edges={sum(connections.to_numpy(i).size for i in range(args.n))}")

    recorder = Recording(connections)
    ours = semi.copy()
    weighted_label_propagation(recorder, weights, ours)
    nodes = recorder.nodes
    print(f"rows requested: {len(nodes)} per graph "
          f"({len(nodes) / int(unlabelled.sum()):.2f} per unlabelled node)")

    nothing = lambda: None  # noqa: E731
    times = best_of(args.repeats, {
        "call": (lambda labels: weighted_label_propagation(connections, weights, labels),
                 semi.copy),
        "floor": (lambda _: replay(connections, weights, nodes), nothing),
        "floor_c": (lambda _: replay_from_c(connections, weights, nodes), nothing),
    })
    call, floor, floor_c = times["call"], times["floor"], times["floor_c"]

    print(f"{'':14}{'seconds':>10}{'per row pair':>16}{'accuracy':>10}")
    print(f"{'call':14}{call:10.4f}{call / len(nodes) * 1e9:13.0f} ns"
          f"{accuracy(ours, y, unlabelled):10.4f}")
    print(f"{'floor':14}{floor:10.4f}{floor / len(nodes) * 1e9:13.0f} ns")
    print(f"{'floor from C':14}{floor_c:10.4f}{floor_c / len(nodes) * 1e9:13.0f} ns")
    if not args.no_sklearn:
        spreading = LabelSpreading(kernel="knn", n_neighbors=args.k)
        fitted = {}

        def fit(_):
            fitted["labels"] = spreading.fit(x, semi).transduction_

        sk = best_of(max(1, args.sklearn_repeats), {"sklearn": (fit, nothing)})["sklearn"]
        print(f"{'sklearn':14}{sk:10.4f}{'':16}{accuracy(fitted['labels'], y, unlabelled):10.4f}")
    ratio = call / floor
    verdict = "within" if ratio <= TARGET else "ABOVE"
    print(f"call / floor = {ratio:.3f}  ({verdict} the {TARGET:.2f}x target)")
    print(f"call / floor from C = {call / floor_c:.3f}   floor from C / floor = {floor_c / floor:.3f}")
    if not args.no_sklearn:
        print(f"sklearn / call = {sk / call:.2f}")


if __name__ == "__main__":
    main()

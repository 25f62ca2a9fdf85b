"""The scikit-learn estimators beside their peers, with fit times as ratios.

Prints the demo's two tables (KNNLabelPropagation against
LabelSpreading(kernel="knn") on the digits over several labelled draws;
ClusterRefiner(HDBSCAN()) against HDBSCAN() on four bundled data sets), then
the fit-time ratio of the two semi-supervised methods, both timed in the same
run, draw by draw.

    python benchmarks/bench_estimators.py
    python benchmarks/bench_estimators.py --seeds 3 --labelled 0.1 --k 15
"""

import argparse

from korlith.demo import peers, tables


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=len(peers.SEEDS),
                        help="labelled draws, seeds 0..N-1 (default %(default)s)")
    parser.add_argument("--labelled", type=float, default=peers.LABELLED,
                        help="share of labelled images (default %(default)s)")
    parser.add_argument("--k", type=int, default=peers.N_NEIGHBORS,
                        help="neighbours per image (default %(default)s)")
    args = parser.parse_args()

    kwargs = {"seeds": range(args.seeds), "labelled": args.labelled, "n_neighbors": args.k}
    figures = peers.propagation_figures(**kwargs)
    print(f"digits, {100 * args.labelled:g}% labelled, seeds 0-{args.seeds - 1}")
    print(tables.render(peers.PROPAGATION_HEAD, peers.propagation_rows(figures)))
    (_, ours), (_, theirs) = figures.values()
    ratios = sorted(a / b for a, b in zip(ours, theirs, strict=True))
    print(f"fit time KNNLabelPropagation / LabelSpreading, per draw: "
          f"median {ratios[len(ratios) // 2]:.2f}, range {ratios[0]:.2f}-{ratios[-1]:.2f}")
    print()
    print(tables.render(peers.REFINER_HEAD, peers.refiner_rows(),
                        text_columns=2))


if __name__ == "__main__":
    main()

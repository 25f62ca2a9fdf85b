"""``python -m korlith demo``: the native modules on a real data set.

Uses scikit-learn's bundled digits images (shipped with the package, nothing
is downloaded), links each image to its nearest neighbours and reports the
connected structure of that graph and where the labelled nodes fall.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

from korlith.graphs import AlgorithmInput, knn_graph


class _Parser(argparse.ArgumentParser):
    # argparse exits with 2 on bad input; the command line contract is 1.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in [0, 1], got {value}")
    return value


def _seed(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be non-negative, got {value}")
    return value


def build_parser(prog="python -m korlith demo"):
    parser = _Parser(prog=prog, description=__doc__.splitlines()[0])
    parser.add_argument("--k", type=_positive_int, default=10,
                        help="neighbours per image in the kNN graph (default: 10)")
    parser.add_argument("--labelled", type=_fraction, default=0.05, metavar="FRACTION",
                        help="fraction of images given a label (default: 0.05)")
    parser.add_argument("--seed", type=_seed, default=0,
                        help="seed for choosing the labelled images (default: 0)")
    return parser


def main(argv=None):
    """Run the demo; returns the process exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)

    from sklearn.datasets import load_digits

    X = load_digits().data
    n = X.shape[0]
    if args.k >= n:
        parser.error(f"--k must be below the number of images ({n}), got {args.k}")

    connections, _weights = knn_graph(X, args.k)
    rng = np.random.default_rng(args.seed)
    n_labelled = int(round(args.labelled * n))
    labelled = np.sort(rng.choice(n, size=n_labelled, replace=False))
    inputs = AlgorithmInput(n, labelled if n_labelled else None)

    n_edges = sum(len(connections.to_numpy(i)) for i in range(n)) // 2
    print(f"digits: {n} images, symmetric {args.k}-NN graph with {n_edges} edges, "
          f"{n_labelled} labelled (seed {args.seed})")

    try:
        from korlith.algorithms.src.linkgraph.binaries.graph_components import (
            find_connected_components,
        )
    except ImportError as exc:
        print(f"graph_components is not available ({exc}); skipping components",
              file=sys.stderr)
        return 0

    components, _vertex_flags = find_connected_components(inputs, connections)
    with_label = sum(1 for _nodes, is_labeled in components if is_labeled)
    sizes = sorted((len(nodes) for nodes, _ in components), reverse=True)
    print(f"connected components: {len(components)}, "
          f"{with_label} hold a labelled node; largest sizes: {sizes[:5]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The wheel's native modules beside the installed build's, call for call.

`make wheel` compiles the modules with another toolchain than `make test`
(zig's clang and LLVM's C++ runtime, linked into each module, for an old
glibc; see tools/wheel.sh).  This loads the extension modules of both into
one process, the installed package's and those of a wheel file, and times
the same calls on the same inputs in turns (benchmarks/_timing.py), so the
ratio says what the wheel's toolchain costs or gains:

- ``_kernels``: edge_components on 1 and 8 threads, csr_components and
  csr_propagate on a 10-NN graph, label_means with close and spread labels,
  contract_edges with dense and spread ids;
- ``cluster_refine``: the noise step of 10⁶ × 8 points in 100 clusters;
- ``weighted_label_propagation`` over GraphWrapper rows.

Every pair of calls is checked to give the same bytes.  It needs a wheel,
which `make wheel` leaves in dist/, so it is not one of `make bench`'s
scripts.

    python benchmarks/wheel_toolchain.py dist/korlith-*.whl
    python benchmarks/wheel_toolchain.py dist/korlith-*.whl --scale 0.1
"""

import argparse
import importlib.util
import os
import sys
import tempfile
import zipfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import korlith  # noqa: E402
from korlith.graphs import GraphWrapper  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_of_interleaved  # noqa: E402

#: The modules compared, by their path inside the package.
MODULES = {
    "_kernels": "korlith/_kernels",
    "cluster_refine": "korlith/algorithms/src/densegrp/binaries/cluster_refine",
    "graph_propagate": "korlith/algorithms/src/linkgraph/binaries/graph_propagate",
}


def load(name, path, tag):
    """The extension module at `path`, imported under a name of its own, so
    that two builds of one module live side by side."""
    spec = importlib.util.spec_from_file_location(f"{tag}.{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def builds(wheel, directory):
    """{module: (installed build, wheel's build)}."""
    installed = Path(korlith.__file__).parent.parent
    with zipfile.ZipFile(wheel) as whl:
        whl.extractall(directory)
    pairs = {}
    for name, inside in MODULES.items():
        found = []
        for root in (installed, Path(directory)):
            paths = sorted(root.glob(f"{inside}.*.so"))
            if len(paths) != 1:
                sys.exit(f"error: expected one {inside}.*.so under {root}, found {paths}")
            found.append(paths[0])
        pairs[name] = (load(name, found[0], "installed"), load(name, found[1], "wheel"))
    return pairs


def knn_graph(n, seed):
    """A symmetric 10-NN-like graph: each node linked to 10 random nodes
    nearby in index order, float32 distances as weights."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), 10)
    cols = (rows + rng.integers(1, 200, rows.size)) % n
    weights = rng.random(rows.size).astype(np.float32) + 0.01
    m = sp.csr_array((weights, (rows, cols)), shape=(n, n))
    m = m.maximum(m.T).tocsr()
    m.sort_indices()
    return m


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path, help="the wheel file whose modules are compared")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies every input size (default: 1)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    def size(n):
        return max(1000, int(n * args.scale))

    nodes = size(10_000_000)
    edges = rng.integers(0, nodes, (2 * nodes, 2), dtype=np.int64)
    graph = knn_graph(size(1_000_000), args.seed)
    indptr, indices, weights = graph.indptr, graph.indices, graph.data
    labelled = rng.random(graph.shape[0]) < 0.01
    labels = np.where(labelled, rng.integers(0, 10, graph.shape[0]), -1).astype(np.int32)
    connections = GraphWrapper(indptr, indices.astype(np.int64))
    weight_rows = GraphWrapper(indptr, weights)
    rows = size(1_000_000)
    points = rng.normal(size=(rows, 8))
    close = rng.integers(0, 200, rows).astype(np.int32)
    spread = rng.choice(rng.integers(-2**31, 2**31 - 1, 200), rows).astype(np.int32)
    ids = np.sort(rng.choice(2**62, 2 * rows, replace=False))
    dense = rng.integers(0, 2 * rows, (rows, 2))
    clusters = rng.integers(0, 100, rows)
    centred = clusters[:, None] * 3.0 + points
    noisy = np.where(rng.random(rows) < 0.05, -1, clusters).astype(np.int32)

    def propagated(propagate):
        def run():
            out = labels.copy()
            propagate(out)
            return out
        return run

    calls = {
        "edge_components, 1 thread": lambda k: lambda: k.edge_components(edges, nodes, n_jobs=1),
        "edge_components, 8 threads": lambda k: lambda: k.edge_components(edges, nodes, n_jobs=8),
        "csr_components": lambda k: lambda: k.csr_components(indptr, indices, labelled),
        "csr_propagate": lambda k: propagated(
            lambda out: k.csr_propagate(indptr, indices, weights, out)),
        "label_means, 200 labels close": lambda k: lambda: k.label_means(points, close),
        "label_means, 200 labels spread": lambda k: lambda: k.label_means(points, spread),
        "contract_edges, dense ids": lambda k: lambda: k.contract_edges(dense),
        "contract_edges, ids spread below 2**62": lambda k: lambda: k.contract_edges(ids[dense]),
    }
    with tempfile.TemporaryDirectory() as directory:
        pairs = builds(args.wheel, directory)
        runs = {}
        for name, make in calls.items():
            for tag, module in zip(("installed", "wheel"), pairs["_kernels"], strict=True):
                runs[(name, tag)] = make(module)
        for tag, module in zip(("installed", "wheel"), pairs["cluster_refine"], strict=True):
            runs[("cluster_refine, noise step", tag)] = (
                lambda m=module: m.cluster_refine(centred, noisy))
        for tag, module in zip(("installed", "wheel"), pairs["graph_propagate"], strict=True):
            runs[("weighted_label_propagation, GraphWrapper rows", tag)] = propagated(
                lambda out, m=module: m.weighted_label_propagation(connections, weight_rows, out))

        for name in dict.fromkeys(name for name, _ in runs):
            ours, theirs = runs[(name, "installed")](), runs[(name, "wheel")]()
            flat = [np.asarray(x) for x in (ours if isinstance(ours, tuple) else (ours,))]
            other = [np.asarray(x) for x in (theirs if isinstance(theirs, tuple) else (theirs,))]
            assert all(a.tobytes() == b.tobytes() for a, b in zip(flat, other, strict=True)), \
                f"{name}: the two builds differ"
        best = best_of_interleaved(args.repeats, runs)

    print(f"\n### The wheel's modules ({args.wheel.name}) beside the installed build's\n")
    print("| call | installed (s) | wheel (s) | wheel / installed |")
    print("|---|---:|---:|---:|")
    for name in dict.fromkeys(name for name, _ in runs):
        ours, theirs = best[(name, "installed")], best[(name, "wheel")]
        print(f"| {name} | {ours:.4f} | {theirs:.4f} | {theirs / ours:.2f} |")


if __name__ == "__main__":
    main()

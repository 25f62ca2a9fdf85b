"""``python -m korlith demo --distributed``: the demo's steps on a Dask cluster.

Runs the in-memory demo's computations once, then its components and
refinement steps again through :mod:`korlith.distributed`, on dask arrays
cut into several chunks, and prints both sets of figures side by side with
whether they agree.  By default a ``LocalCluster`` of worker processes on
the loopback interface does the work; ``--scheduler ADDRESS`` uses a
running scheduler instead.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Sequence

    import numpy.typing as npt

#: Rows of the map and edges of the graph per chunk: small enough that the
#: digits become several chunks, so partial sums and shuffles take part.
POINT_CHUNK = 256
EDGE_CHUNK = 2048


def build_parser() -> argparse.ArgumentParser:
    from korlith import demo

    parser = demo.build_parser()
    group = parser.add_argument_group("on Dask")
    group.add_argument("--distributed", action="store_true",
                       help="run the components and refinement steps on Dask too")
    group.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="address of a running Dask scheduler (default: start a "
                            "LocalCluster)")
    group.add_argument("--workers", type=demo._positive_int, default=2, metavar="N",
                       help="worker processes of the LocalCluster (default: 2)")
    return parser


def _edges(connections: Any, n: int) -> npt.NDArray[Any]:
    import numpy as np

    rows = [np.asarray(connections.to_numpy(i), dtype=np.int64) for i in range(n)]
    sources = np.repeat(np.arange(n, dtype=np.int64), [row.size for row in rows])
    return np.column_stack([sources, np.concatenate(rows)])


def _component_figures(component_of: Any, has_label: Any) -> dict[str, Any]:
    import numpy as np

    component_of = np.asarray(component_of)
    has_label = np.asarray(has_label, dtype=bool)
    return {
        "components": int(np.unique(component_of).size),
        "components holding a labelled image": int(np.unique(component_of[has_label]).size),
        "images in such a component":
            f"{100 * np.count_nonzero(has_label) / max(1, has_label.size):.1f}%",
    }


def _refine_figures(y: Any, refined: Any, merged: Any) -> dict[str, Any]:
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    refined, merged = np.asarray(refined), np.asarray(merged)
    return {
        "noise share after refinement": f"{100 * float(np.mean(refined == -1)):.1f}%",
        "adjusted Rand index after refinement": f"{adjusted_rand_score(y, refined):.3f}",
        "clusters after merging": int(np.unique(merged[merged >= 0]).size),
        "adjusted Rand index after merging": f"{adjusted_rand_score(y, merged):.3f}",
    }


def _client(args: argparse.Namespace) -> tuple[Any, Any]:
    from distributed import Client, LocalCluster

    if args.scheduler is not None:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address="127.0.0.1:0")
    return Client(cluster), cluster


def main(argv: Sequence[str] | None = None,
         data: tuple[npt.NDArray[Any], npt.NDArray[Any]] | None = None) -> int:
    """Run the comparison; returns 0 when every figure agrees, 1 otherwise."""
    import numpy as np
    from threadpoolctl import threadpool_limits

    from korlith import demo
    from korlith.api import connected_components as in_memory_components
    from korlith.graphs import knn_graph

    parser = build_parser()
    args = parser.parse_args(argv)
    X, y = demo.checked_data(parser, args, data)
    n = X.shape[0]

    _report, drawn = demo.run(X, y, k=args.k, labelled=args.labelled, seed=args.seed)
    with threadpool_limits(limits=1):
        connections, _weights = knn_graph(X, args.k)
    known = drawn.known
    found = in_memory_components(connections, known)
    in_memory = _component_figures(found.component_of, found.node_has_label)
    in_memory.update(_refine_figures(y, drawn.refined, drawn.merged))

    import dask.array as da

    from korlith import distributed

    client, cluster = _client(args)
    try:
        workers = len(client.scheduler_info()["workers"])
        print(f"scheduler: {client.scheduler.address} ({workers} workers)")
        if importlib.util.find_spec("bokeh") is None:
            print("dashboard: none (the scheduler serves it only with bokeh installed)")
        else:
            print(f"dashboard: {client.dashboard_link}")
        start = time.perf_counter()
        edges = da.from_array(_edges(connections, n), chunks=(EDGE_CHUNK, 2))
        parts = distributed.connected_components(edges, n, labelled=known)
        component_of, has_label = da.compute(parts.component_of, parts.has_label)
        points = da.from_array(drawn.embedding, chunks=(POINT_CHUNK, 2))
        clusters = drawn.clusters
        refined = distributed.refine_clusters(points, clusters).compute()
        merged = distributed.refine_clusters(points, clusters,
                                             threshold=drawn.threshold).compute()
        seconds = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    on_dask = _component_figures(component_of, has_label)
    on_dask.update(_refine_figures(y, refined, merged))
    same_labels = (np.array_equal(refined, drawn.refined)
                   and np.array_equal(merged, drawn.merged))

    width = max(len(name) for name in in_memory)
    print(f"\n{'figure':<{width}}  {'in memory':>10}  {'on Dask':>10}  agree")
    agree = same_labels
    for name, value in in_memory.items():
        other = on_dask[name]
        agree &= value == other
        print(f"{name:<{width}}  {value!s:>10}  {other!s:>10}  "
              f"{'yes' if value == other else 'NO'}")
    print(f"\nDask steps took {seconds:.2f} s on {n} images in chunks of {POINT_CHUNK} "
          f"points and {EDGE_CHUNK} edges")
    if agree:
        print("The Dask run agrees with the in-memory run: same components, same labels.")
        return 0
    print("The Dask run does NOT agree with the in-memory run.", file=sys.stderr)
    return 1

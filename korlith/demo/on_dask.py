"""``python -m korlith demo --distributed``: the demo's steps again, on a Dask cluster.

Runs the in-memory steps that have a Dask counterpart (the graph, its
components, the clustering and both refining runs) once, then the
components and refinement again through :mod:`korlith.distributed` on dask
arrays cut into several chunks: the same graph, the same map, the same
clusters.  It prints both sets of figures side by side with whether they
agree.  By default a ``LocalCluster`` of worker processes on the loopback
interface does the work; ``--scheduler ADDRESS`` uses a running scheduler
instead.
"""

from __future__ import annotations

import contextlib
import importlib.util
import sys
from typing import TYPE_CHECKING, Any

from korlith.demo import stages
from korlith.demo.tables import render, share

if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Iterator

    import numpy.typing as npt

#: Rows of the map and edges of the graph per chunk: small enough that the
#: digits become several chunks, so partial sums and shuffles take part.
POINT_CHUNK = 256
EDGE_CHUNK = 2048

#: The in-memory steps whose figures the Dask run is set beside.
STEPS = (stages.components, stages.density, stages.refinement, stages.merging)


def _whole(value: float, n: int) -> str:
    return f"{value:.0f}"


def _percent(value: float, n: int) -> str:
    return f"{100 * value:.1f}%"


def _index(value: float, n: int) -> str:
    return f"{value:.3f}"


#: The compared figures: the row's name, the figure's key in the in-memory
#: run's figures, and how it is printed given the number of images.
SHOWN: tuple[tuple[str, str, Callable[[float, int], str]], ...] = (
    ("components", "components", _whole),
    ("components holding a labelled image", "components_labelled", _whole),
    ("images in such a component", "images_reached", share),
    ("noise share after refinement", "noise_after", _percent),
    ("adjusted Rand index after refinement", "ari_after", _index),
    ("clusters after merging", "clusters_merged", _whole),
    ("adjusted Rand index after merging", "ari_merged", _index),
)


def _edges(connections: Any, n: int) -> npt.NDArray[Any]:
    import numpy as np

    rows = [np.asarray(connections.to_numpy(i), dtype=np.int64) for i in range(n)]
    sources = np.repeat(np.arange(n, dtype=np.int64), [row.size for row in rows])
    return np.column_stack([sources, np.concatenate(rows)])


@contextlib.contextmanager
def _client(args: argparse.Namespace) -> Iterator[Any]:
    """A client of the scheduler at ``--scheduler``, else of a new LocalCluster.

    On the way out the client closes before its cluster, so no worker is
    still talking to a scheduler that is gone.
    """
    from distributed import Client, LocalCluster

    with contextlib.ExitStack() as stack:
        address: Any = args.scheduler
        if address is None:
            address = stack.enter_context(LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True,
                host="127.0.0.1", dashboard_address="127.0.0.1:0"))
        yield stack.enter_context(Client(address))


def _on_dask(done: stages.Run) -> dict[str, Any]:
    """The components and both refining runs through korlith.distributed,
    on the in-memory run's graph, map and clusters."""
    import dask.array as da
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    from korlith import distributed

    task, clustering = done.task, done.clustering
    assert clustering is not None
    edges = da.from_array(_edges(task.connections, task.n), chunks=(EDGE_CHUNK, 2))
    parts = distributed.connected_components(edges, task.n, labelled=task.labels.known)
    component_of, has_label = da.compute(parts.component_of, parts.node_has_label)
    points = da.from_array(clustering.embedding, chunks=(POINT_CHUNK, 2))
    refined = np.asarray(distributed.refine_clusters(points, clustering.labels).compute())
    merged = np.asarray(distributed.refine_clusters(
        points, clustering.labels, threshold=done.threshold).compute())
    has_label = np.asarray(has_label, dtype=bool)
    return {
        "components": np.unique(component_of).size,
        "components_labelled": np.unique(np.asarray(component_of)[has_label]).size,
        "images_reached": int(np.count_nonzero(has_label)),
        "noise_after": float(np.mean(refined == -1)),
        "ari_after": float(adjusted_rand_score(task.y, refined)),
        "clusters_merged": np.unique(merged[merged >= 0]).size,
        "ari_merged": float(adjusted_rand_score(task.y, merged)),
        "refined": refined,
        "merged": merged,
    }


def main(args: argparse.Namespace, X: npt.NDArray[Any], y: npt.NDArray[Any]) -> int:
    """Run the comparison; returns 0 when every figure agrees, 1 otherwise."""
    import numpy as np

    done = stages.compute(X, y, k=args.k, labelled=args.labelled, seed=args.seed, steps=STEPS)
    report = done.report
    if report.missing:
        print(f"error: not available in this build: {', '.join(report.missing)}; "
              "there is nothing to compare the Dask run with.", file=sys.stderr)
        return 1

    with _client(args) as client:
        workers = len(client.scheduler_info()["workers"])
        print(f"scheduler: {client.scheduler.address} ({workers} workers)")
        if importlib.util.find_spec("bokeh") is None:
            print("dashboard: none (the scheduler serves it only with bokeh installed)")
        else:
            print(f"dashboard: {client.dashboard_link}")
        on_dask, seconds = stages.timed(lambda: _on_dask(done))

    n = done.task.n
    in_memory = report.figures
    assert done.refined is not None and done.merged is not None
    agree = (np.array_equal(on_dask["refined"], done.refined)
             and np.array_equal(on_dask["merged"], done.merged))
    rows = []
    for name, key, show in SHOWN:
        ours, theirs = show(in_memory[key], n), show(on_dask[key], n)
        agree &= ours == theirs
        rows.append((name, ours, theirs, "yes" if ours == theirs else "NO"))
    print()
    print(render(("figure", "in memory", "on Dask", "agree"), rows, text_columns=(0, 3),
                 min_width=10, rule=False))
    print(f"\nDask steps took {seconds:.2f} s on {n} images in chunks of {POINT_CHUNK} "
          f"points and {EDGE_CHUNK} edges")
    if agree:
        print("The Dask run agrees with the in-memory run: same components, same labels.")
        return 0
    print("The Dask run does NOT agree with the in-memory run.", file=sys.stderr)
    return 1

"""korlith.distributed: strong scaling on a LocalCluster, beside the in-memory calls.

    python benchmarks/bench_distributed.py              # 2e7 x 8 points, 2e7 edges
    python benchmarks/bench_distributed.py --points 2000000 --edges 2000000

For 1, 2 and 4 worker processes of one thread each, times
``refine_clusters`` on points in 200 clusters with 5% noise, and
``connected_components`` on a random graph (edges drawn uniformly among
half as many nodes as edges).  The data are generated chunk by chunk on the
workers and kept there before the clock starts, as a chunked store on the
workers' disks would hand them over; the results are kept on the workers
too, and only a digest of each result chunk comes back.

Beside them, the in-memory calls (``korlith.refine_clusters`` and
``korlith.connected_components``, plus SciPy's connected_components for
scale) run in a child process of their own on the same data, built there
from the same chunk generators; the digests show that both give the same
answer.  The child's memory does not count towards this process, whose
peak resident size (the client, and the scheduler of the LocalCluster) is
reported at the end.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

SEED = 2014


# ------------------------------------------------------------ generators


def centres(clusters: int, dims: int) -> np.ndarray:
    return np.random.default_rng([SEED, 0]).normal(scale=10.0, size=(clusters, dims))


def points_block(i: int, rows: int, dims: int, clusters: int, noise: float):
    rng = np.random.default_rng([SEED, 1, i])
    which = rng.integers(0, clusters, size=rows)
    points = centres(clusters, dims)[which] + rng.normal(size=(rows, dims))
    which[rng.random(rows) < noise] = -1
    return points, which.astype(np.int32)


def edges_block(i: int, rows: int, nodes: int) -> np.ndarray:
    return np.random.default_rng([SEED, 2, i]).integers(0, nodes, size=(rows, 2))


def chunk_rows(total: int, chunk: int) -> list[int]:
    return [min(chunk, total - start) for start in range(0, total, chunk)]


def digest(values: np.ndarray) -> str:
    return hashlib.sha1(np.ascontiguousarray(values).tobytes()).hexdigest()[:16]


def digests(values: np.ndarray, rows: list[int]) -> list[str]:
    bounds = np.cumsum([0, *rows])
    return [digest(values[a:b]) for a, b in zip(bounds[:-1], bounds[1:], strict=True)]


def warm_up() -> None:
    """Imports what the timed calls need, so no clock counts an import."""
    import scipy.sparse.csgraph  # noqa: F401
    import sklearn.metrics  # noqa: F401

    import korlith.algorithms.src.densegrp.binaries.cluster_refine  # noqa: F401
    import korlith.algorithms.src.linkgraph.binaries.graph_components  # noqa: F401
    import korlith.distributed  # noqa: F401


# ------------------------------------------------------------- in memory


def in_memory(args: argparse.Namespace) -> dict:
    """Runs in the child: the in-memory calls on the gathered data."""
    from scipy.sparse import coo_array
    from scipy.sparse.csgraph import connected_components as scipy_components

    import korlith

    warm_up()
    out: dict = {}
    rows = chunk_rows(args.points, args.chunk)
    blocks = [points_block(i, r, args.dims, args.clusters, args.noise)
              for i, r in enumerate(rows)]
    points = np.concatenate([b[0] for b in blocks])
    labels = np.concatenate([b[1] for b in blocks])
    del blocks
    start = time.perf_counter()
    refined = korlith.refine_clusters(points, labels)
    out["refine_seconds"] = time.perf_counter() - start
    out["refine_digests"] = digests(refined, rows)
    del points, labels, refined

    rows = chunk_rows(args.edges, args.chunk)
    edges = np.concatenate([edges_block(i, r, args.nodes) for i, r in enumerate(rows)])
    n = args.nodes
    graph = coo_array((np.ones(2 * len(edges), dtype=np.int8),
                       (np.r_[edges[:, 0], edges[:, 1]], np.r_[edges[:, 1], edges[:, 0]])),
                      shape=(n, n)).tocsr()
    del edges
    start = time.perf_counter()
    found = korlith.connected_components(graph, None)
    out["components_seconds"] = time.perf_counter() - start
    smallest = np.array([members[0] for members in found.members], dtype=np.int64)
    canonical = smallest[found.component_of]
    del found
    start = time.perf_counter()
    _, component = scipy_components(graph, directed=False)
    out["scipy_seconds"] = time.perf_counter() - start
    out["components"] = int(component.max()) + 1
    out["components_digests"] = digests(canonical, chunk_rows(n, args.chunk))
    return out


# ----------------------------------------------------------------- on Dask


def drain_heartbeats_plugin():
    """A worker plugin that lets the worker's last heartbeat end before it closes.

    A closing worker stops its heartbeats and then closes its connections
    at once, so a heartbeat still waiting for the scheduler's answer fails
    with StreamClosedError, which the worker logs as an error with its
    traceback; the busier the scheduler at the close, the likelier.  The
    cluster closes the workers before the scheduler, and a worker tears its
    plugins down before it closes its connections, so the teardown can stop
    the heartbeats and wait for the one in flight to be answered.
    """
    import asyncio

    from distributed import WorkerPlugin

    class DrainHeartbeats(WorkerPlugin):
        name = "drain-heartbeats"

        async def teardown(self, worker) -> None:
            worker.periodic_callbacks["heartbeat"].stop()
            deadline = time.monotonic() + 5.0
            while worker.rpc.active and time.monotonic() < deadline:
                await asyncio.sleep(0.01)

    return DrainHeartbeats()


def on_cluster(args: argparse.Namespace, workers: int) -> dict:
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    from korlith import distributed as kd

    out: dict = {"workers": workers}
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None, memory_limit=0,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, \
            Client(cluster) as client:
        client.register_plugin(drain_heartbeats_plugin())
        client.run(warm_up)
        warm_up()
        rows = chunk_rows(args.points, args.chunk)
        made = [dask.delayed(points_block, nout=2)(i, r, args.dims, args.clusters, args.noise)
                for i, r in enumerate(rows)]
        points = da.concatenate([da.from_delayed(m[0], (r, args.dims), np.float64)
                                 for m, r in zip(made, rows, strict=True)])
        labels = da.concatenate([da.from_delayed(m[1], (r,), np.int32)
                                 for m, r in zip(made, rows, strict=True)])
        points, labels = client.persist([points, labels])
        wait([points, labels])

        start = time.perf_counter()
        refined = kd.refine_clusters(points, labels).persist()
        wait(refined)
        out["refine_seconds"] = time.perf_counter() - start
        out["refine_digests"] = list(dask.compute(
            *(dask.delayed(digest)(block) for block in refined.to_delayed())))
        del points, labels, refined, made

        rows = chunk_rows(args.edges, args.chunk)
        edges = da.concatenate([
            da.from_delayed(dask.delayed(edges_block)(i, r, args.nodes), (r, 2), np.int64)
            for i, r in enumerate(rows)])
        edges = client.persist(edges)
        wait(edges)
        start = time.perf_counter()
        found = kd.connected_components(edges, args.nodes)
        component_of = found.component_of.persist()
        wait(component_of)
        out["components_seconds"] = time.perf_counter() - start
        out["components_digests"] = list(dask.compute(*(
            dask.delayed(digest)(block)
            for block in component_of.rechunk(args.chunk).to_delayed())))
    return out


# -------------------------------------------------------------------- main


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--dims", type=int, default=8)
    parser.add_argument("--clusters", type=int, default=200)
    parser.add_argument("--noise", type=float, default=0.05)
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--nodes", type=int, default=None,
                        help="node count of the graph (default: half the edges)")
    parser.add_argument("--chunk", type=int, default=1_000_000,
                        help="rows of points or edges per chunk (default: 1,000,000)")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--in-memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.nodes is None:
        args.nodes = max(1, args.edges // 2)

    if args.in_memory_child:
        print(json.dumps(in_memory(args)))
        return 0

    # One thread per worker, and the same for the in-memory child.
    os.environ.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    print(f"points: {args.points:,} x {args.dims}, {args.clusters} clusters, "
          f"{100 * args.noise:g}% noise ({args.points * args.dims * 8 / 2**30:.2f} GiB)")
    print(f"graph:  {args.edges:,} edges among {args.nodes:,} nodes; "
          f"chunks of {args.chunk:,} rows; {os.cpu_count()} cores", flush=True)

    runs = [on_cluster(args, int(w)) for w in args.workers.split(",")]
    client_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10

    child = subprocess.run([sys.executable, *sys.argv, "--in-memory-child"],
                           capture_output=True, text=True, check=True)
    memory = json.loads(child.stdout.splitlines()[-1])

    base = {key: runs[0][key] for key in ("refine_seconds", "components_seconds")}
    print()
    print("| run | refine_clusters | speedup | connected_components | speedup |")
    print("|---|---:|---:|---:|---:|")
    for run in runs:
        print(f"| {run['workers']} worker{'s' if run['workers'] > 1 else ''} "
              f"| {run['refine_seconds']:.2f} s "
              f"| {base['refine_seconds'] / run['refine_seconds']:.2f}x "
              f"| {run['components_seconds']:.2f} s "
              f"| {base['components_seconds'] / run['components_seconds']:.2f}x |")
    print(f"| in memory, one process | {memory['refine_seconds']:.2f} s | "
          f"| {memory['components_seconds']:.2f} s | |")
    print(f"| SciPy connected_components, one process | | "
          f"| {memory['scipy_seconds']:.2f} s | |")
    print()
    print(f"components: {memory['components']:,}")
    for run in runs:
        same_refine = run["refine_digests"] == memory["refine_digests"]
        same_components = run["components_digests"] == memory["components_digests"]
        print(f"{run['workers']} workers: labels {'equal' if same_refine else 'DIFFER'}, "
              f"components {'equal' if same_components else 'DIFFER'} to the in-memory run")
    print(f"client peak resident memory: {client_peak:.0f} MiB "
          f"(points {args.points * args.dims * 8 / 2**20:.0f} MiB, "
          f"edges {args.edges * 16 / 2**20:.0f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""korlith.distributed on a LocalCluster, beside one well-written thread.

    python benchmarks/bench_distributed.py              # 2e7 x 8 points, 2e7 edges
    python benchmarks/bench_distributed.py --points 2000000 --edges 2000000

For 1, 2 and 4 worker processes of one thread each, times
``refine_clusters`` on points in 200 clusters with 5% noise, and
``connected_components`` on a random graph (edges drawn uniformly among
half as many nodes as edges), the edges given as a dask array in chunks of
``--chunk`` rows and as dask DataFrames of 100 and 25 partitions whose
lengths Dask does not know (as read from Parquet).  The data are generated
chunk by chunk on the workers and kept there before the clock starts, as a
chunked store on the workers' disks would hand them over; the results are
kept on the workers too, and only a digest of each result chunk comes back.

Beside them, in a child process of its own, on the same data built there
from the same chunk generators:

- the baseline row: a plain single-thread union-find in C (path halving,
  link to the smaller root) over the int64 edge array, compiled with
  ``cc -O2`` (``bench_graphs.Baselines``);
- the anchors: SciPy's connected_components on the prebuilt CSR, and
  SciPy building that CSR from the edges;
- the in-memory calls ``korlith.connected_components`` (on the same CSR)
  and ``korlith.refine_clusters``.

The digests show that every run gives the same answer.  The child's
memory does not count towards this process, whose peak resident size (the
client, and the scheduler of the LocalCluster) is reported at the end,
with the largest worker's.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SEED = 2014

# The baseline row is the same C union-find as the graph kernels' benchmark.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import timed  # noqa: E402


def union_find_baseline():
    """The C union-find over an int64 edge array, compiled with ``cc -O2``."""
    from bench_graphs import Baselines

    return Baselines(tempfile.mkdtemp(prefix="korlith-bench-")).union_find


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


def frame_block(edges: np.ndarray):
    import pandas as pd

    return pd.DataFrame({"src": edges[:, 0], "dst": edges[:, 1]})


def chunk_rows(total: int, chunk: int) -> list[int]:
    return [min(chunk, total - start) for start in range(0, total, chunk)]


def digest(values: np.ndarray) -> str:
    return hashlib.sha1(np.ascontiguousarray(values).tobytes()).hexdigest()[:16]


def digests(values: np.ndarray, rows: list[int]) -> list[str]:
    bounds = np.cumsum([0, *rows])
    return [digest(values[a:b]) for a, b in zip(bounds[:-1], bounds[1:], strict=True)]


def warm_up() -> None:
    """Imports what the timed calls need, so no clock counts an import."""
    import pandas  # noqa: F401
    import scipy.sparse.csgraph  # noqa: F401
    import sklearn.metrics  # noqa: F401

    import korlith._kernels  # noqa: F401
    import korlith.algorithms.src.densegrp.binaries.cluster_refine  # noqa: F401
    import korlith.api  # noqa: F401
    import korlith.distributed  # noqa: F401


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10


# ------------------------------------------------------------- in memory


def in_memory(args: argparse.Namespace) -> dict:
    """Runs in the child: the single-thread rows on the gathered data."""
    from scipy.sparse import coo_array
    from scipy.sparse.csgraph import connected_components as scipy_components

    import korlith

    warm_up()
    union_find = union_find_baseline()
    out: dict = {}
    if args.points:
        rows = chunk_rows(args.points, args.chunk)
        blocks = [points_block(i, r, args.dims, args.clusters, args.noise)
                  for i, r in enumerate(rows)]
        points = np.concatenate([b[0] for b in blocks])
        labels = np.concatenate([b[1] for b in blocks])
        del blocks
        out["refine_seconds"], refined = timed(lambda: korlith.refine_clusters(points, labels))
        out["refine_digests"] = digests(refined, rows)
        del points, labels, refined

    rows = chunk_rows(args.edges, args.chunk)
    edges = np.concatenate([edges_block(i, r, args.nodes) for i, r in enumerate(rows)])
    n = args.nodes
    out["baseline_seconds"], canonical = timed(lambda: union_find(edges, n))
    is_root = canonical == np.arange(n)
    out["components"] = int(np.count_nonzero(is_root))
    # korlith.distributed numbers components by the rank of their smallest node.
    numbers = (np.cumsum(is_root) - 1)[canonical]
    out["components_digests"] = digests(numbers, chunk_rows(n, args.chunk))
    del is_root, numbers
    del canonical

    out["csr_seconds"], graph = timed(lambda: coo_array(
        (np.ones(2 * len(edges), dtype=np.int8),
         (np.r_[edges[:, 0], edges[:, 1]], np.r_[edges[:, 1], edges[:, 0]])),
        shape=(n, n)).tocsr())
    del edges
    out["scipy_seconds"], _ = timed(lambda: scipy_components(graph, directed=False))
    out["korlith_seconds"], _ = timed(lambda: korlith.connected_components(graph, None))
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


def persisted(collection, wait):
    """`collection` computed and kept on the workers, once it is there."""
    collection = collection.persist()
    wait(collection)
    return collection


def timed_components(edges, args: argparse.Namespace) -> tuple[float, list[str]]:
    import dask
    from distributed import wait

    from korlith import distributed as kd

    seconds, component_of = timed(
        lambda: persisted(kd.connected_components(edges, args.nodes).component_of, wait))
    sums = list(dask.compute(*(dask.delayed(digest)(block)
                               for block in component_of.rechunk(args.chunk).to_delayed())))
    return seconds, sums


def on_cluster(args: argparse.Namespace, workers: int) -> dict:
    import dask
    import dask.array as da
    import dask.dataframe as dd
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
        if args.points:
            rows = chunk_rows(args.points, args.chunk)
            made = [dask.delayed(points_block, nout=2)(i, r, args.dims, args.clusters,
                                                       args.noise)
                    for i, r in enumerate(rows)]
            points = da.concatenate([da.from_delayed(m[0], (r, args.dims), np.float64)
                                     for m, r in zip(made, rows, strict=True)])
            labels = da.concatenate([da.from_delayed(m[1], (r,), np.int32)
                                     for m, r in zip(made, rows, strict=True)])
            points, labels = client.persist([points, labels])
            wait([points, labels])

            out["refine_seconds"], refined = timed(
                lambda: persisted(kd.refine_clusters(points, labels), wait))
            out["refine_digests"] = list(dask.compute(
                *(dask.delayed(digest)(block) for block in refined.to_delayed())))
            del points, labels, refined, made

        rows = chunk_rows(args.edges, args.chunk)
        edges = da.concatenate([
            da.from_delayed(dask.delayed(edges_block)(i, r, args.nodes), (r, 2), np.int64)
            for i, r in enumerate(rows)])
        edges = client.persist(edges)
        wait(edges)
        out["components_seconds"], out["components_digests"] = timed_components(edges, args)

        for partitions in args.partitions:
            size = -(-args.edges // partitions)
            blocks = edges.rechunk((size, 2)).to_delayed().ravel()
            meta = frame_block(np.empty((0, 2), dtype=np.int64))
            # No divisions: the partition lengths are unknown, as from Parquet.
            frame = dd.from_delayed([dask.delayed(frame_block)(b) for b in blocks], meta=meta)
            frame = client.persist(frame)
            wait(frame)
            seconds, sums = timed_components(frame, args)
            out[f"frame{partitions}_seconds"] = seconds
            out[f"frame{partitions}_digests"] = sums
            del frame
        out["worker_peak_mib"] = max(client.run(peak_mib).values())
    return out


# -------------------------------------------------------------------- main


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}x"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20_000_000,
                        help="points to refine; 0 leaves refine_clusters out")
    parser.add_argument("--dims", type=int, default=8)
    parser.add_argument("--clusters", type=int, default=200)
    parser.add_argument("--noise", type=float, default=0.05)
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--nodes", type=int, default=None,
                        help="node count of the graph (default: half the edges)")
    parser.add_argument("--chunk", type=int, default=1_000_000,
                        help="rows of points or edges per chunk (default: 1,000,000)")
    parser.add_argument("--partitions", default="100,25",
                        help="partition counts of the DataFrame edges (default: 100,25)")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--in-memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.nodes is None:
        args.nodes = max(1, args.edges // 2)
    args.partitions = [int(p) for p in args.partitions.split(",") if p]

    if args.in_memory_child:
        print(json.dumps(in_memory(args)))
        return 0

    # One thread per worker, and the same for the in-memory child.
    os.environ.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if args.points:
        print(f"points: {args.points:,} x {args.dims}, {args.clusters} clusters, "
              f"{100 * args.noise:g}% noise ({args.points * args.dims * 8 / 2**30:.2f} GiB)")
    print(f"graph:  {args.edges:,} edges among {args.nodes:,} nodes; "
          f"chunks of {args.chunk:,} rows; {os.cpu_count()} cores", flush=True)

    runs = [on_cluster(args, int(w)) for w in args.workers.split(",")]
    client_peak = peak_mib()

    child = subprocess.run([sys.executable, *sys.argv, "--in-memory-child"],
                           capture_output=True, text=True, check=True)
    memory = json.loads(child.stdout.splitlines()[-1])

    baseline = memory["baseline_seconds"]
    frames = [f"frame{p}_seconds" for p in args.partitions]
    print()
    print("| run | connected_components, dask array | x baseline | "
          + " | ".join(f"DataFrame, {p} partitions | x baseline" for p in args.partitions)
          + (" | refine_clusters | x in memory |" if args.points else " |"))
    print("|---|---:|---:|" + "---:|---:|" * len(frames) + ("---:|---:|" if args.points else ""))
    for run in runs:
        cells = [f"{run['components_seconds']:.2f} s", ratio(run["components_seconds"], baseline)]
        for key in frames:
            cells += [f"{run[key]:.2f} s", ratio(run[key], baseline)]
        if args.points:
            cells += [f"{run['refine_seconds']:.2f} s",
                      ratio(run["refine_seconds"], memory["refine_seconds"])]
        workers = run["workers"]
        print(f"| {workers} worker{'s' if workers > 1 else ''} | " + " | ".join(cells) + " |")
    blank = " | |" * len(frames)
    print(f"| baseline: C union-find, one thread | {baseline:.2f} s | 1.00x |{blank}"
          + (" | |" if args.points else ""))
    for name, key in (("anchor: SciPy connected_components on the prebuilt CSR", "scipy_seconds"),
                      ("anchor: SciPy building that CSR from the edges", "csr_seconds"),
                      ("korlith.connected_components on the CSR", "korlith_seconds")):
        print(f"| {name} | {memory[key]:.2f} s | {ratio(memory[key], baseline)} |{blank}"
              + (" | |" if args.points else ""))
    if args.points:
        print(f"| korlith.refine_clusters in memory | | |{blank}"
              f" {memory['refine_seconds']:.2f} s | 1.00x |")

    print()
    print(f"components: {memory['components']:,}")
    for run in runs:
        checks = [("components", "components_digests", "components_digests"),
                  *((f"{p} partitions", f"frame{p}_digests", "components_digests")
                    for p in args.partitions)]
        if args.points:
            checks.append(("labels", "refine_digests", "refine_digests"))
        said = ", ".join(f"{what} {'equal' if run[mine] == memory[theirs] else 'DIFFER'}"
                         for what, mine, theirs in checks)
        print(f"{run['workers']} workers: {said} to the single-thread run")
    print(f"client peak resident memory: {client_peak:.0f} MiB; largest worker: "
          f"{max(run['worker_peak_mib'] for run in runs):.0f} MiB "
          f"(points {args.points * args.dims * 8 / 2**20:.0f} MiB, "
          f"edges {args.edges * 16 / 2**20:.0f} MiB)")

    by_workers = {run["workers"]: run for run in runs}
    print()
    print("targets:")
    if 4 in by_workers:
        print(f"- 4 workers, dask array: {ratio(by_workers[4]['components_seconds'], baseline)} "
              f"the baseline row (target <= 2x)")
    if 1 in by_workers:
        print(f"- 1 worker, dask array: "
              f"{ratio(by_workers[1]['components_seconds'], memory['scipy_seconds'])} "
              f"SciPy on the prebuilt CSR (target < 1x)")
    if 100 in args.partitions and 25 in args.partitions:
        for run in runs:
            print(f"- {run['workers']} workers, 100 partitions: "
                  f"{ratio(run['frame100_seconds'], run['frame25_seconds'])} "
                  f"25 partitions (target <= 2x)")
    if args.points and 4 in by_workers:
        print(f"- refine_clusters, 4 workers: "
              f"{ratio(by_workers[4]['refine_seconds'], memory['refine_seconds'])} "
              f"the in-memory call (target <= 0.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

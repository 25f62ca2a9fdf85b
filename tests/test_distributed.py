"""korlith.distributed on a real local Dask cluster of two worker processes."""

import doctest
import os
import signal
import sys
import threading
import time

from pathlib import Path

import numpy as np
import pytest
from scipy.sparse import coo_array
from scipy.sparse.csgraph import connected_components as scipy_components

import dask.array as da
import dask.dataframe as dd
import distributed
import korlith.api
from korlith import distributed as kd
from korlith.distributed import _components

pytestmark = pytest.mark.distributed

# Spawned worker processes start with this process's sys.path.
sys.path.insert(0, str(Path(__file__).parent / "on_workers"))
from worker_blocks import changing_labels, clustered, slow_rows  # noqa: E402


@pytest.fixture(scope="session")
def client():
    # No dashboard; the scheduler's remaining HTTP routes (health, metrics)
    # go to a free loopback port rather than 8787, which may be taken.
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(params=["dense-tree", "sparse-tree", "rounds"])
def path(request, monkeypatch):
    """Every way the components run: the tree of forests with each
    partition's union-find over all n nodes or over the ids it holds, and
    the star rounds forced on a small graph, its forests pooled in small
    runs."""
    if request.param == "dense-tree":
        monkeypatch.setattr(_components, "_DENSE_EDGES", 2**62)
    elif request.param == "sparse-tree":
        monkeypatch.setattr(_components, "_DENSE_EDGES", 0)
    else:
        monkeypatch.setattr(_components, "_TREE_NODES", -1)
        monkeypatch.setattr(_components, "_POOLED_EDGES", 64)
    return request.param


def runs_the_tree(found):
    # The tree has run and left one result per field; after the rounds the
    # nodes are still to be numbered, chunk by chunk.
    return not any("_renumber" in str(key) for key in found.component_of.__dask_graph__())


# ------------------------------------------------------------------- data


def reference_components(edges, n):
    """Each node's component number from SciPy, which numbers components in
    the order of their smallest node."""
    edges = np.asarray(edges).reshape(-1, 2)
    graph = coo_array((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    _, component = scipy_components(graph, directed=False)
    return component


def never_computed(shape, dtype):
    """A dask array whose tasks fail if any of them runs."""
    base = da.zeros(shape, dtype=dtype, chunks=max(1, shape[0] // 2))
    return base.map_blocks(slow_rows, 0, 0, 0.0, dtype=dtype)


# ------------------------------------------------------------------ refine


@pytest.mark.parametrize(
    "chunks",
    [
        (1,),  # one row per chunk
        (120,),  # all rows in one chunk
        ((0, 30, 0, 0, 50, 40, 0),),  # empty chunks among full ones
        ((25, 95),),
    ],
    ids=["one-row", "all-rows", "empty-chunks", "uneven"],
)
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"threshold": 2},
        {"threshold": 2, "metric": "minkowski", "p": 1},
        {"metric": "chebyshev"},
        {"threshold": 5},  # every cluster but the last below
    ],
)
def test_refine_agrees_with_the_in_memory_call(client, chunks, options):
    points, labels = clustered(120, seed=1)
    want = korlith.api.refine_clusters(points, labels, **options)
    dpoints = da.from_array(points, chunks=chunks + (3,))
    got = kd.refine_clusters(dpoints, labels, **options)
    assert got.dtype == np.int32 and got.chunks == (dpoints.chunks[0],)
    np.testing.assert_array_equal(got.compute(), want)


def test_refine_large_chunks_with_negative_labels_and_merges(client):
    # Labels below -1 name clusters too; a threshold of 0 merges them.
    points, labels = clustered(20_000, d=5, k=12, seed=7)
    labels = np.where(labels >= 0, labels - 3, -1)
    labels[labels == -1 - 0] = -1
    dpoints = da.from_array(points, chunks=(3_000, 2))  # columns split too
    for threshold in (-1, 0, 4):
        want = korlith.api.refine_clusters(points, labels, threshold=threshold)
        got = kd.refine_clusters(dpoints, labels, threshold=threshold).compute()
        np.testing.assert_array_equal(got, want)


# Clusters 1 and 2, a one-point cluster 0 that threshold 1 merges into 1,
# and two noise points; at 1e200 and beyond every Euclidean distance
# between these points overflows, and from 2**1019 on the sums of cluster 2
# do too.
SCALED_POINTS = np.array([[0, 0], [1, 0], [20, 0], [21, 0], [6, 0], [9, 1], [16, 0]], float)
SCALED_LABELS = np.array([1, 1, 2, 2, -1, 0, -1])


@pytest.mark.parametrize("scale", [1e200, 1e300, 2.0**1019, 8e306])
@pytest.mark.parametrize("options", [
    {}, {"threshold": 1}, {"metric": "minkowski", "p": 3},
    {"metric": "manhattan", "threshold": 1}, {"metric": "chebyshev"},
], ids=lambda o: str(o) or "default")
# Cluster 2's rows in two chunks, where the overflow comes with adding
# their tables, and in one, where it comes within a chunk's own pass.
@pytest.mark.parametrize("rows", [3, 7])
def test_refine_labels_do_not_depend_on_the_scale(client, scale, options, rows):
    want = korlith.api.refine_clusters(SCALED_POINTS, SCALED_LABELS, **options)
    dpoints = da.from_array(SCALED_POINTS * scale, chunks=(rows, 2))
    np.testing.assert_array_equal(kd.refine_clusters(dpoints, SCALED_LABELS, **options), want)


def test_refine_scales_only_where_the_in_memory_call_does(client):
    # Cluster 1's two rows are huge but its centroid is the origin, so no
    # distance the refinement measures can overflow and nothing is scaled.
    # Scaled for its largest row instead, the small offsets below would
    # vanish and the noise point would tie and go to cluster 0.
    points = np.array([[1e200, 0], [-1e200, 0], [0, 3e-150], [0, 3e-150], [0, 1e-150]])
    labels = np.array([1, 1, 0, 0, -1])
    want = korlith.api.refine_clusters(points, labels)
    assert want.tolist() == [1, 1, 0, 0, 1]
    got = kd.refine_clusters(da.from_array(points, chunks=(2, 2)), labels)
    np.testing.assert_array_equal(got.compute(), want)


def test_refine_threshold_above_every_label_fails_before_any_task(client):
    points, labels = clustered(120, seed=1)
    with pytest.raises(ValueError) as on_dask:
        kd.refine_clusters(da.from_array(points, chunks=(40, 3)), labels, threshold=99)
    with pytest.raises(ValueError) as in_memory:
        korlith.api.refine_clusters(points, labels, threshold=99)
    assert str(on_dask.value) == str(in_memory.value)
    assert "threshold=99 would leave no cluster" in str(on_dask.value)


@pytest.mark.parametrize("label_chunks", [(7,), (120,), ((60, 0, 60),)])
def test_labels_chunked_unlike_points(client, label_chunks):
    points, labels = clustered(120, seed=3)
    dlabels = da.from_array(labels.astype(np.int16), chunks=label_chunks)
    dpoints = da.from_array(points.astype(np.float32), chunks=(50, 3))
    got = kd.refine_clusters(dpoints, dlabels, threshold=1)
    assert got.chunks == ((50, 50, 20),)
    want = korlith.api.refine_clusters(points.astype(np.float32), labels, threshold=1)
    np.testing.assert_array_equal(got.compute(), want)


def test_no_points(client):
    got = kd.refine_clusters(da.zeros((0, 2), chunks=1), np.array([], dtype=np.int64))
    assert got.shape == (0,)
    assert got.compute().dtype == np.int32


def test_a_worker_killed_mid_computation_is_survived(client):
    points, labels = clustered(2_000, seed=11)
    want = korlith.api.refine_clusters(points, labels, threshold=2)
    dpoints = da.zeros((2_000, 3), chunks=(100, 3)).map_blocks(
        slow_rows, 2_000, 11, 0.15, dtype=float)

    pids = list(client.run(os.getpid).values())
    killed = threading.Event()

    def kill_one():
        # Tasks take 0.15 s each, 20 per pass: both passes are under way.
        time.sleep(1.0)
        os.kill(pids[0], signal.SIGKILL)
        killed.set()

    killer = threading.Thread(target=kill_one)
    killer.start()
    try:
        got = kd.refine_clusters(dpoints, labels, threshold=2)
        result = got.compute()
    finally:
        killer.join()
    assert killed.is_set()
    np.testing.assert_array_equal(result, want)
    client.wait_for_workers(2, timeout=60)
    assert pids[0] not in client.run(os.getpid).values()


def test_labels_that_change_between_reads_are_refused(client, tmp_path):
    # The tables come from a first read of the labels and the noise step
    # from a second; here the second read gives cluster 3 another label.
    points, labels = clustered(120, seed=4)
    dlabels = da.from_array(labels, chunks=40).map_blocks(
        changing_labels, str(tmp_path), dtype=labels.dtype)
    got = kd.refine_clusters(da.from_array(points, chunks=(40, 3)), dlabels)
    with pytest.raises(ValueError, match=r"labels holds 1003, a cluster that the earlier "
                                         r"read of labels did not have"):
        got.compute()


@pytest.mark.parametrize(
    "points, labels, error, message",
    [
        (lambda: never_computed((10, 2, 2), float), lambda: np.zeros(10, int),
         ValueError, "points must be 2-D (one row per point), got Array of shape (10, 2, 2)"),
        (lambda: never_computed((10, 2), float), lambda: np.zeros((10, 1), int),
         ValueError, "labels must be 1-D, got ndarray of shape (10, 1)"),
        (lambda: never_computed((10, 2), float), lambda: never_computed((10, 2), int),
         ValueError, "labels must be 1-D, got Array of shape (10, 2)"),
        (lambda: never_computed((10, 2), float), lambda: np.zeros(10),
         TypeError, "labels must hold integers, got ndarray of shape (10,) and dtype float64"),
        (lambda: never_computed((10, 2), float), lambda: never_computed((10,), float),
         TypeError, "labels must hold integers, got Array of shape (10,) and dtype float64"),
        (lambda: never_computed((10, 2), float), lambda: np.zeros(9, int),
         ValueError, "labels must have one entry per row of points (10), got shape (9,)"),
        (lambda: never_computed((10, 2), bool), lambda: np.zeros(10, int),
         TypeError, "points must hold real numbers"),
        (lambda: np.zeros((10, 2)), lambda: np.zeros(10, int),
         TypeError, "points must be a dask array, got ndarray of shape (10, 2)"),
    ],
)
def test_bad_refine_input_fails_before_any_task(client, points, labels, error, message):
    with pytest.raises(error) as info:
        kd.refine_clusters(points(), labels())
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"metric": "nonsense"}, ValueError, "Unrecognized metric 'nonsense'"),
        ({"metric": 3}, TypeError, "metric must be a str, got int"),
        ({"p": 1.5}, TypeError, "p must be an integer"),
        ({"threshold": 2**40}, ValueError, "threshold must fit in 32 bits"),
    ],
)
def test_bad_refine_options_fail_before_any_task(client, options, error, message):
    with pytest.raises(error, match=message):
        kd.refine_clusters(never_computed((10, 2), float), np.zeros(10, int), **options)


@pytest.mark.parametrize(
    "points, labels",
    [
        (np.array([[0.0, 1.0], [np.nan, 0.0]] * 5), np.zeros(10, int)),
        (np.zeros((10, 2)), np.array([0] * 9 + [2**40])),
    ],
    ids=["nan-point", "label-beyond-32-bits"],
)
def test_errors_only_the_data_shows_come_from_the_task(client, points, labels):
    with pytest.raises(ValueError) as in_memory:
        korlith.api.refine_clusters(points, labels)
    with pytest.raises(ValueError) as on_dask:
        kd.refine_clusters(da.from_array(points, chunks=(4, 2)),
                           da.from_array(labels, chunks=3))
    assert str(on_dask.value) == str(in_memory.value)


# -------------------------------------------------------------- components


def random_edges(n, m, seed):
    return np.random.default_rng(seed).integers(0, n, (m, 2))


@pytest.mark.parametrize(
    "n, m, chunks",
    [
        (1, 0, 1),
        (10, 0, 1),
        (50, 40, 1),  # one edge per partition
        (200, 150, 150),  # all edges in one partition
        (500, 400, ((0, 100, 0, 300, 0),)),  # empty partitions
        (3_000, 2_500, 300),  # near the giant component's birth: long paths
        (2_000, 6_000, 700),  # one giant component
    ],
)
def test_components_equal_scipy(client, path, n, m, chunks):
    edges = random_edges(n, m, seed=n + m)
    chunks = chunks if isinstance(chunks, tuple) else (chunks,)
    found = kd.connected_components(da.from_array(edges, chunks=chunks + (2,)), n)
    assert runs_the_tree(found) == (path != "rounds")
    component_of, has_label, node_has_label = da.compute(*found)
    assert component_of.dtype == np.int64 and component_of.shape == (n,)
    want = reference_components(edges, n)
    np.testing.assert_array_equal(component_of, want)
    assert has_label.shape == (want.max() + 1,) and not has_label.any()
    assert node_has_label.shape == (n,) and not node_has_label.any()


def test_a_path_in_descending_order_needs_many_rounds_and_gets_them(client, path):
    # Node i links to i + 1, listed from the far end, one edge per chunk:
    # the slowest shape for star contraction.
    n = 300
    edges = np.column_stack([np.arange(n - 1), np.arange(1, n)])[::-1]
    found = kd.connected_components(da.from_array(edges, chunks=(1, 2)), n, labelled=[n - 1])
    assert (found.component_of.compute() == 0).all()
    assert found.has_label.compute().tolist() == [True]
    assert found.node_has_label.compute().all()


def test_has_label_marks_components_with_a_labelled_node(client, path):
    n = 1_000
    edges = random_edges(n, 700, seed=5)
    labelled = np.random.default_rng(6).choice(n, 30, replace=False)
    want = reference_components(edges, n)
    found = kd.connected_components(da.from_array(edges, chunks=(64, 2)), n, labelled)
    np.testing.assert_array_equal(found.node_has_label.compute(),
                                  np.isin(want, want[labelled]))
    np.testing.assert_array_equal(found.has_label.compute(),
                                  np.isin(np.arange(want.max() + 1), want[labelled]))
    # The in-memory function agrees on which nodes a label reaches.
    graph = coo_array((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    in_memory = korlith.api.connected_components(graph + graph.T, labelled)
    np.testing.assert_array_equal(found.node_has_label.compute(), in_memory.node_has_label)
    mask = np.zeros(n, dtype=bool)
    mask[labelled] = True
    by_mask = kd.connected_components(da.from_array(edges, chunks=(64, 2)), n, mask)
    np.testing.assert_array_equal(by_mask.node_has_label.compute(), in_memory.node_has_label)


def test_the_result_means_what_the_in_memory_result_means(client, path):
    n = 600
    edges = random_edges(n, 450, seed=11)
    labelled = [5, 17, 300]
    in_memory = korlith.api.connected_components(edges, labelled, n=n)
    found = kd.connected_components(da.from_array(edges, chunks=(40, 2)), n, labelled)
    assert found._fields == ("component_of", "has_label", "node_has_label")
    # Every length is known before anything is computed, as in memory.
    assert [field.shape for field in found] == [getattr(in_memory, name).shape
                                                for name in found._fields]
    for name, got in zip(found._fields, da.compute(*found), strict=True):
        want = getattr(in_memory, name)
        assert got.shape == want.shape, name
        np.testing.assert_array_equal(got, want, err_msg=name)


@pytest.mark.parametrize(
    "column, dtype",
    [("dst", "Int64"), ("src", "int64[pyarrow]"), ("dst", "float64")],
)
def test_a_missing_value_in_a_partition_is_named(client, path, column, dtype):
    import pandas as pd

    frame = pd.DataFrame({"src": [0, 1, 2, 3, 4, 5], "dst": [1, 2, 3, 4, 5, 6]})
    frame = frame.astype({column: dtype})
    frame.loc[4, column] = None
    edges = dd.from_pandas(frame, npartitions=3)
    if dtype == "float64":
        # A float column is refused before any task, missing value or not.
        with pytest.raises(TypeError, match="got column 'dst' of dtype float64"):
            kd.connected_components(edges, 7)
        return
    with pytest.raises(ValueError) as info:
        kd.connected_components(edges, 7).component_of.compute()
    assert str(info.value) == (f"edges holds a missing value in column {column!r} "
                               "at position 0 of partition 2")
    # With no missing value the nullable column is read as integers.
    whole = dd.from_pandas(frame.dropna(), npartitions=3)
    np.testing.assert_array_equal(kd.connected_components(whole, 7).node_has_label.compute(),
                                  np.zeros(7, bool))
    np.testing.assert_array_equal(kd.connected_components(whole, 7).component_of.compute(),
                                  korlith.api.connected_components(frame.dropna(), n=7)
                                  .component_of)


@pytest.mark.parametrize("partitions, dtype", [(5, np.int64), (100, np.uint32)])
def test_edges_from_a_dataframe(client, path, partitions, dtype):
    import pandas as pd

    n = 800
    edges = random_edges(n, 600, seed=8).astype(dtype)
    frame = dd.from_pandas(pd.DataFrame({"src": edges[:, 0], "dst": edges[:, 1]}),
                           npartitions=partitions)
    # Partition lengths unknown, as read from Parquet.
    frame = frame.clear_divisions()
    assert frame.npartitions == partitions
    found = kd.connected_components(frame, n, labelled=[3])
    component_of, _has_label, node_has_label = da.compute(*found)
    want = reference_components(edges, n)
    np.testing.assert_array_equal(component_of, want)
    np.testing.assert_array_equal(node_has_label, want == want[3])


@pytest.mark.parametrize(
    "edges, n, labelled, error, message",
    [
        (lambda: never_computed((10, 3), int), 10, None,
         ValueError, "edges must have shape (m, 2), one row per edge, got Array of shape (10, 3)"),
        (lambda: never_computed((10,), int), 10, None,
         ValueError, "edges must have shape (m, 2)"),
        (lambda: never_computed((10, 2), float), 10, None,
         TypeError, "edges must hold node indices, got Array of shape (10, 2) and dtype float64"),
        (lambda: np.zeros((10, 2), int), 10, None,
         TypeError, "edges must be a dask array of shape (m, 2) or a dask DataFrame"),
        (lambda: never_computed((10, 2), int), 10, [3, 10],
         ValueError, "labelled holds the node index 10, outside 0..9"),
        (lambda: never_computed((10, 2), int), 10, [-1],
         ValueError, "labelled holds the node index -1, outside 0..9"),
        (lambda: never_computed((10, 2), int), 10, [[1]],
         ValueError, "labelled must be 1-D"),
        (lambda: never_computed((10, 2), int), 10, [1, np.nan],
         ValueError, "labelled holds a missing value at position 1"),
        (lambda: never_computed((10, 2), int), -1, None,
         ValueError, "n must be 0 or more, got -1"),
        (lambda: never_computed((10, 2), int), 2.0, None,
         TypeError, "n must be an integer"),
    ],
)
def test_bad_components_input_fails_before_any_task(client, edges, n, labelled, error,
                                                    message):
    with pytest.raises(error) as info:
        kd.connected_components(edges(), n, labelled)
    assert str(info.value).startswith(message)


def test_a_dataframe_needs_two_integer_columns(client):
    import pandas as pd

    frame = dd.from_pandas(pd.DataFrame({"a": [0], "b": [1], "c": [2]}), npartitions=1)
    with pytest.raises(ValueError, match=r"edges must have two columns, got 3: \['a', 'b', 'c'\]"):
        kd.connected_components(frame, 3)
    frame = dd.from_pandas(pd.DataFrame({"a": [0], "b": [1.0]}), npartitions=1)
    with pytest.raises(TypeError, match="got column 'b' of dtype float64"):
        kd.connected_components(frame, 3)


@pytest.mark.parametrize("bad", [-1, 10, 2**40])
def test_node_indices_outside_the_graph_fail_in_the_task(client, path, bad):
    edges = np.array([[0, 1], [2, 3], [4, bad], [5, 6]])
    with pytest.raises(ValueError) as info:
        kd.connected_components(da.from_array(edges, chunks=(2, 2)), 10).component_of.compute()
    assert str(info.value) == f"edges holds the node index {bad}, outside 0..9"


@pytest.mark.parametrize(
    "wanted, threads, width",
    [
        (1, 0, 1),
        (300, 0, 256),
        (1, 2, 2),  # every thread busy
        (5, 2, 4),
        (100, 16, 96),
        (1, 1024, 256),  # more threads than the cap
        (10**6, 1000, 256),
    ],
)
def test_round_width_follows_the_threads_up_to_the_cap(wanted, threads, width):
    assert _components._round_width(wanted, threads) == width


# -------------------------------------------------------------------- misc


@pytest.mark.parametrize("name", ["connected_components", "refine_clusters"])
def test_docstring_examples_run(client, name):
    (test,) = doctest.DocTestFinder().find(getattr(kd, name), name, globs={})
    assert test.examples
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


def test_importing_the_module_leaves_dask_alone(run_python):
    proc = run_python("""
        import sys
        import korlith.distributed
        print(sorted(m for m in ("dask", "distributed", "scipy") if m in sys.modules))
    """)
    assert proc.stdout.split()[-1] == "[]"


def test_demo_runs_on_the_cluster_and_agrees(client, capsys):
    # matplotlib comes with the test dependencies; without it the demo says
    # which extra to install and this test fails on its status.
    from korlith import demo

    X, y = demo.load_data()
    address = client.scheduler.address
    status = demo.main(
        ["--distributed", "--scheduler", address, "--k", "8", "--labelled", "0.1"],
        data=(X[:400], y[:400]),
    )
    printed = capsys.readouterr().out
    assert status == 0, printed
    assert f"scheduler: {address} (2 workers)" in printed
    assert "agrees with the in-memory run" in printed
    assert "dashboard: " in printed


def test_pairs_packed_into_one_integer_sort_like_rows():
    # Graphs of up to 2^31 nodes move and sort each pair as one int64;
    # larger ones keep rows.  Both must give the same pairs in the same order.
    pairs = random_edges(50, 400, seed=9)
    packed = _components._split_both_ways(pairs, 3, 50)
    rows = _components._split_both_ways(pairs, 3, _components._PACKED_NODES + 1)
    assert packed[0].ndim == 1 and rows[0].ndim == 2
    for j in range(3):
        got = _components._unique_pairs((packed[j], packed[j][:7]), 50)
        want = _components._unique_pairs((rows[j], rows[j][:7]), _components._PACKED_NODES + 1)
        np.testing.assert_array_equal(got, want)
    every = _components._unique_pairs(packed, 50)
    np.testing.assert_array_equal(every, np.unique(np.r_[pairs, pairs[:, ::-1]], axis=0))

"""A contiguous view asks its exporter for one buffer, whatever it hands on.

weighted_label_propagation's result and cluster_refine's centroid tables and
noise rows are handed to NumPy and scikit-learn through wrapper objects over
the caller's memory.  Those share the view's own export, so the exporter sees
one request per call and has every export back once the last object that
uses the memory is gone.
"""

import gc
import types

import numpy as np
import pytest

from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine
from korlith.algorithms.src.linkgraph.binaries import graph_propagate

wlp = graph_propagate.weighted_label_propagation


class CountingExporter:
    """A PEP 688 exporter over a memoryview that counts requests and releases."""

    def __init__(self, view, refuse_after=None):
        self.view = view
        self.refuse_after = refuse_after
        self.requests = 0
        self.releases = 0

    def __buffer__(self, flags):
        self.requests += 1
        if self.refuse_after is not None and self.requests > self.refuse_after:
            raise BufferError("this exporter gives its memory out once")
        return self.view

    def __release_buffer__(self, view):
        self.releases += 1


def int32_memory(values, kind):
    """A writable int32 memoryview holding `values`, over a bytearray or an ndarray."""
    if kind == "bytearray":
        return memoryview(bytearray(np.asarray(values, np.int32).tobytes())).cast("i")
    return memoryview(np.array(values, np.int32))


class Rows:
    def __init__(self, rows):
        self.rows = rows

    def to_numpy(self, i):
        return self.rows[i]


# Node 0 is labelled 7; nodes 1 and 2 each point at it.
CONNECTIONS = Rows([np.array([1, 2], np.int64), np.array([0], np.int64), np.array([0], np.int64)])
WEIGHTS = Rows([np.array([1, 1], np.float32), np.array([1], np.float32), np.array([2], np.float32)])
INITIAL = [7, -1, -1]
EXPECTED = [7, 7, 7]


@pytest.mark.parametrize("kind", ["bytearray", "ndarray"])
def test_the_result_shares_the_one_export_of_initial_labels(kind):
    labels = CountingExporter(int32_memory(INITIAL, kind))
    result = wlp(CONNECTIONS, WEIGHTS, labels)
    assert result.tolist() == EXPECTED
    assert (labels.requests, labels.releases) == (1, 0)
    # the result is the caller's memory, not a copy
    result[1] = 5
    assert labels.view[1] == 5
    del result
    gc.collect()
    assert (labels.requests, labels.releases) == (1, 1)


@pytest.mark.parametrize("kind", ["bytearray", "ndarray"])
def test_an_exporter_that_gives_one_export_only(kind):
    labels = CountingExporter(int32_memory(INITIAL, kind), refuse_after=1)
    result = wlp(CONNECTIONS, WEIGHTS, labels)
    assert result.tolist() == EXPECTED
    assert labels.requests == 1
    del result
    gc.collect()
    assert labels.releases == 1


def test_an_exporter_holding_the_wrapper_is_collected(monkeypatch):
    # exporter -> wrapper -> export -> exporter: only the collector can free
    # this, and only if it sees every link.  A stand-in `np` hands the
    # wrapper itself back, since NumPy's arrays are invisible to it.
    monkeypatch.setattr(graph_propagate, "np", types.SimpleNamespace(
        zeros=np.zeros, float64=np.float64, asarray=lambda wrapper: wrapper))
    released = []

    class Holding(CountingExporter):
        def __release_buffer__(self, view):
            released.append(True)

    labels = Holding(int32_memory(INITIAL, "ndarray"))
    labels.result = wlp(CONNECTIONS, WEIGHTS, labels)
    assert memoryview(labels.result).tolist() == EXPECTED
    del labels
    gc.collect()
    assert released == [True]


@pytest.mark.parametrize("refuse_after", [None, 1])
def test_cluster_refine_asks_for_points_once(refuse_after):
    rng = np.random.default_rng(3)
    points = rng.normal(size=(30, 2)) + np.repeat(np.arange(3) * 10.0, 10)[:, None]
    labels = np.repeat(np.arange(3, dtype=np.int32), 10)
    labels[::4] = -1
    labels[labels == 2] = -5  # a cluster to merge, so both tables are built
    exporter = CountingExporter(memoryview(points), refuse_after=refuse_after)
    out = cluster_refine(exporter, labels, threshold=0)
    assert out.tolist() == cluster_refine(points, labels, threshold=0).tolist()
    del out
    gc.collect()
    assert (exporter.requests, exporter.releases) == (1, 1)


def boxed(wrapper):
    """What NumPy's asarray gives when it cannot get the wrapper's buffer."""
    box = np.empty((), dtype=object)
    box[()] = wrapper
    return box


@pytest.mark.parametrize("where", ["stand-in np", "patched numpy.asarray"])
def test_a_boxed_result_is_returned_when_np_is_not_numpy_itself(monkeypatch, where):
    # Only NumPy's own asarray boxing the wrapper means a failed buffer
    # request (and so MemoryError); anything else answers for itself.
    if where == "stand-in np":
        monkeypatch.setattr(graph_propagate, "np", types.SimpleNamespace(
            zeros=np.zeros, float64=np.float64, asarray=boxed))
    else:
        monkeypatch.setattr(np, "asarray", boxed)
    labels = np.array(INITIAL, np.int32)
    result = wlp(CONNECTIONS, WEIGHTS, labels)
    assert type(result) is np.ndarray and result.shape == () and result.dtype == object
    assert memoryview(result[()]).tolist() == EXPECTED

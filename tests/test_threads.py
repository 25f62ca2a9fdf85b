"""The three functions under threads and re-entrant calls.

None of them releases the interpreter lock, but every callback they make
(``to_numpy``, NumPy, scikit-learn) runs Python code, where the interpreter
may switch threads or the callback may call the same function again.  Calls
share no state, so each must give what it gives alone.
"""

import sys
import threading
import time

import numpy as np
import pytest

from korlith.algorithms.src.densegrp.binaries import cluster_refine as refine_module
from korlith.algorithms.src.linkgraph.binaries.graph_components import find_connected_components
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import weighted_label_propagation
from korlith.graphs import AlgorithmInput, GraphWrapper, knn_graph

cluster_refine = refine_module.cluster_refine

THREADS = 6


# ----------------------------------------------------------------- inputs


class Case:
    """One set of inputs for all three functions, from one seed."""

    def __init__(self, seed, n=120, k=4):
        rng = np.random.default_rng(seed)
        centres = rng.normal(scale=6.0, size=(4, 3))
        self.points = centres[rng.integers(0, 4, size=n)] + rng.normal(size=(n, 3))
        # Not symmetrised, so the graph splits into several components.
        self.connections, self.weights = knn_graph(self.points, k, symmetric=False)
        labelled = rng.choice(n, size=n // 10, replace=False)
        self.input = AlgorithmInput(n, labelled)
        self.labels = np.full(n, -1, dtype=np.int32)
        self.labels[labelled] = rng.integers(0, 3, size=labelled.size)
        self.cluster_labels = rng.integers(-1, 4, size=n).astype(np.int32)

    def components(self, connections=None):
        components, flags = find_connected_components(self.input, connections or self.connections)
        return components, flags.tolist()

    def propagate(self, connections=None, weights=None):
        labels = self.labels.copy()
        result = weighted_label_propagation(
            connections or self.connections, weights or self.weights, labels
        )
        assert np.shares_memory(result, labels)
        return labels.tolist()

    def refine(self, threshold=1):
        return cluster_refine(self.points, self.cluster_labels, threshold=threshold).tolist()

    def all(self):
        return self.components(), self.propagate(), self.refine()


class Yielding:
    """A graph that hands the interpreter to other threads on every row."""

    def __init__(self, graph, pause):
        self.graph = graph
        self.pause = pause

    def to_numpy(self, i):
        self.pause()
        return self.graph.to_numpy(i)


@pytest.fixture(scope="module")
def cases():
    return [Case(seed) for seed in range(THREADS)]


@pytest.fixture
def fast_switching():
    """Threads switch as often as the interpreter allows."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


def run_in_threads(work, count):
    """Runs work(k) for k in range(count) at once; returns the results."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def body(k):
        try:
            barrier.wait()
            results[k] = work(k)
        except BaseException as exc:  # noqa: BLE001 - re-raised below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


# ---------------------------------------------------------------- threads


def test_concurrent_calls_match_serial_calls(cases, fast_switching):
    serial = [case.all() for case in cases]

    def work(k):
        case = cases[k]
        return [case.all() for _ in range(3)]

    for k, repeats in enumerate(run_in_threads(work, len(cases))):
        assert repeats == [serial[k]] * 3


@pytest.mark.parametrize("function", ["components", "propagate"])
def test_rows_that_release_the_lock_mid_call(cases, function):
    """Every row request sleeps, so all threads are inside the same function
    at once, each with its own partly finished state."""
    serial = [getattr(case, function)() for case in cases]

    def work(k):
        case = cases[k]
        sleepy = Yielding(case.connections, lambda: time.sleep(0.0001))
        if function == "components":
            return case.components(sleepy)
        return case.propagate(sleepy, Yielding(case.weights, lambda: time.sleep(0.0001)))

    assert run_in_threads(work, len(cases)) == serial


def test_metric_that_releases_the_lock_mid_call(cases, monkeypatch):
    serial = [case.refine() for case in cases]
    real = refine_module.DistanceMetric

    class SleepyMetric:
        def __init__(self, metric):
            self.metric = metric

        def pairwise(self, X, Y):
            time.sleep(0.0001)
            return self.metric.pairwise(X, Y)

    class SleepyFactory:
        @staticmethod
        def get_metric(*args, **kwargs):
            time.sleep(0.0001)
            return SleepyMetric(real.get_metric(*args, **kwargs))

    monkeypatch.setattr(refine_module, "DistanceMetric", SleepyFactory)
    assert run_in_threads(lambda k: cases[k].refine(), len(cases)) == serial


# ------------------------------------------------------------ re-entrancy


class Reentrant:
    """A graph whose first row request runs `inner` (a call of the same
    function on other inputs) before answering."""

    def __init__(self, graph, inner):
        self.graph = graph
        self.inner = inner
        self.inner_result = None

    def to_numpy(self, i):
        if self.inner_result is None:
            self.inner_result = self.inner()
        return self.graph.to_numpy(i)


def test_nested_components(cases):
    outer, inner = cases[0], cases[1]
    want_outer, want_inner = outer.components(), inner.components()
    graph = Reentrant(outer.connections, inner.components)
    assert outer.components(graph) == want_outer
    assert graph.inner_result == want_inner


def test_nested_propagation(cases):
    outer, inner = cases[0], cases[1]
    want_outer, want_inner = outer.propagate(), inner.propagate()
    graph = Reentrant(outer.connections, inner.propagate)
    assert outer.propagate(graph) == want_outer
    assert graph.inner_result == want_inner


def test_nested_propagation_on_the_weights_side(cases):
    outer, inner = cases[2], cases[3]
    want_outer, want_inner = outer.propagate(), inner.propagate()
    weights = Reentrant(outer.weights, inner.propagate)
    assert outer.propagate(weights=weights) == want_outer
    assert weights.inner_result == want_inner


def test_nested_refine(cases, monkeypatch):
    outer, inner = cases[0], cases[1]
    want_outer, want_inner = outer.refine(), inner.refine()
    real = refine_module.DistanceMetric
    nested = []

    class Metric:
        def __init__(self, metric):
            self.metric = metric

        def pairwise(self, X, Y):
            if not nested:
                nested.append(None)
                nested[0] = inner.refine()
            return self.metric.pairwise(X, Y)

    class Factory:
        @staticmethod
        def get_metric(*args, **kwargs):
            return Metric(real.get_metric(*args, **kwargs))

    monkeypatch.setattr(refine_module, "DistanceMetric", Factory)
    assert outer.refine() == want_outer
    assert nested == [want_inner]


def test_nested_call_that_fails_leaves_the_outer_call_intact(cases):
    """The inner call's failure is caught inside the callback; the outer
    call goes on and is still right."""
    outer = cases[4]
    want = outer.components()
    broken = GraphWrapper.from_rows([[5]], np.int64)

    def inner():
        with pytest.raises(ValueError):
            find_connected_components(AlgorithmInput(1, None), broken)
        return "failed"

    graph = Reentrant(outer.connections, inner)
    assert outer.components(graph) == want
    assert graph.inner_result == "failed"


def test_threads_mixing_success_and_failure(cases, fast_switching):
    """Half of the threads fail mid-call over and over; the others' results
    stay right."""
    serial = [case.all() for case in cases]
    bad_rows = GraphWrapper.from_rows([[0], [1], [9]], np.int64)
    bad_input = AlgorithmInput(3, [0])
    bad_labels = np.array([0, -1, -1], dtype=np.int32)

    def work(k):
        case = cases[k]
        if k % 2:
            out = []
            for _ in range(3):
                with pytest.raises(ValueError):
                    find_connected_components(bad_input, bad_rows)
                with pytest.raises(ValueError):
                    weighted_label_propagation(bad_rows, case.weights, bad_labels.copy())
                out.append(case.all())
            return out
        return [case.all() for _ in range(3)]

    for k, repeats in enumerate(run_in_threads(work, len(cases))):
        assert repeats == [serial[k]] * 3

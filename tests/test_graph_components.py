"""find_connected_components: components, flags, calls, failures and ownership."""

import builtins
import gc
import sys
import traceback
import weakref
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korlith.algorithms.src.linkgraph.binaries import graph_components as module
from korlith.graphs import GraphWrapper, knn_graph

from models import Expected
from models import reference_components as reference
from recording import RecordingGraph

fcc = module.find_connected_components
QUALNAME = "korlith.algorithms.src.linkgraph.binaries.graph_components"
FCC_ENTRY = f"{QUALNAME}.find_connected_components"
BFS_ENTRY = f"{QUALNAME}.bfs"


def inputs(n, labeled=None, count=None):
    if isinstance(labeled, list):
        labeled = np.array(labeled, dtype=np.int64)
    if count is None:
        count = 0 if labeled is None else len(labeled)
    return SimpleNamespace(n=n, labeled_indices=labeled, labeled_count=count)


def run(rows, labeled=None, count=None):
    g = GraphWrapper.from_rows(rows, np.int64)
    components, labels = fcc(inputs(len(rows), labeled, count), g)
    return components, labels.tolist()


# ------------------------------------------------------------ edge cases


def test_no_nodes():
    read = []

    class Input:
        def __getattribute__(self, name):
            read.append(name)
            return {"n": 0, "labeled_indices": np.zeros(0, np.int64), "labeled_count": 0}[name]

    g = RecordingGraph([])
    components, labels = fcc(Input(), g)
    assert components == [] and type(components) is list
    assert labels.dtype == np.uint8 and labels.shape == (0,)
    assert g.calls == []
    assert read == ["n", "labeled_indices", "labeled_count"]


def test_four_nodes():
    g = RecordingGraph([[1], [0, 2], [1], []])
    components, labels = fcc(inputs(4, [2], 1), g)
    assert components == [([0, 1, 2], 1), ([3], 0)]
    assert labels.tolist() == [1, 1, 1, 0]
    assert g.calls == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "rows, expected",
    [
        # Breadth-first: the start's row in order, then its children's rows.
        ([[2, 1], [0, 3], [0], [1]], [([0, 2, 1, 3], 0)]),
        ([[3, 1], [4], [], [2], []], [([0, 3, 1, 2, 4], 0)]),
        # The node itself and repeated entries add nothing.
        ([[0, 1, 1, 0], [1, 0, 1]], [([0, 1], 0)]),
        # One-directional rows: only what the start reaches.
        ([[], [0]], [([0], 0), ([1], 0)]),
        ([[1], []], [([0, 1], 0)]),
        # An edge into an earlier component joins nothing.
        ([[], [0, 2], []], [([0], 0), ([1, 2], 0)]),
        # Nodes nobody lists form components of their own.
        ([[], [], []], [([0], 0), ([1], 0), ([2], 0)]),
        ([[2], [], [0]], [([0, 2], 0), ([1], 0)]),
    ],
)
def test_search_order(rows, expected):
    assert run(rows)[0] == expected


@pytest.mark.parametrize(
    "labeled, count, flags",
    [
        ([], 0, [0, 0, 0]),
        (None, 0, [0, 0, 0]),
        (None, -3, [0, 0, 0]),
        ([1, 3], 0, [0, 0, 0]),
        ([1, 3], -1, [0, 0, 0]),
        # Only the leading entries count.
        ([3, 1], 1, [0, 1, 0]),
        ([1, 3], 1, [1, 0, 0]),
        ([4, 4, 4], 3, [0, 0, 1]),
        # The only labelled node found last in its component still flags it.
        ([2], 1, [1, 0, 0]),
        ([0, 4, 2], 3, [1, 0, 1]),
    ],
)
def test_flags(labeled, count, flags):
    # Components: [0, 1, 2] (2 is reached last), [3], [4].
    rows = [[1], [2], [], [], []]
    components, labels = run(rows, labeled, count)
    assert [c[0] for c in components] == [[0, 1, 2], [3], [4]]
    assert [c[1] for c in components] == flags
    expected = [flags[0]] * 3 + flags[1:]
    assert labels == expected


def test_result_types():
    g = RecordingGraph([[1], [0], [], [4], [3]])
    result = fcc(inputs(5, [4]), g)
    assert type(result) is tuple and len(result) == 2
    components, labels = result
    assert type(components) is list
    for nodes, flag in components:
        assert type(nodes) is list and all(type(u) is int for u in nodes)
        assert type(flag) is int and flag in (0, 1)
    assert [type(c) for c in components] == [tuple] * 3
    assert type(labels) is np.ndarray and labels.dtype == np.uint8 and labels.ndim == 1
    assert labels.flags.c_contiguous and labels.flags.writeable and labels.flags.owndata


def test_labelled_entries_use_their_full_value():
    # 2**32 would narrow to 0, but labelled indices are not narrowed.
    with pytest.raises(ValueError) as info:
        run([[], []], [2**32], 1)
    assert str(2**32) in str(info.value)


@pytest.mark.parametrize("entry", [2**32 + 1, 2**33, -(2**32) + 2, 2**40])
def test_entries_are_checked_at_their_full_value(entry):
    # The low 32 bits of each of these name a node; the entry itself does not.
    g = RecordingGraph([[1, entry], [0], []])
    with pytest.raises(ValueError) as info:
        fcc(inputs(3), g)
    assert str(info.value) == f"neighbour row of node 0 holds {entry} at position 1, outside 0..2"


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_matches_the_rules_on_random_graphs(data):
    n = data.draw(st.integers(0, 24), label="n")
    node = st.integers(0, max(n - 1, 0))
    # Some entries carry high bits, which put them outside the nodes.
    entry = st.builds(lambda u, high: u + (high << 32), node, st.sampled_from([0, 0, 0, 1, -1, 5]))
    rows = data.draw(st.lists(st.lists(entry, max_size=6), min_size=n, max_size=n), label="rows")
    labeled = data.draw(st.lists(node, max_size=6 if n else 0), label="labeled")
    count = data.draw(st.integers(-2, len(labeled)), label="count")
    calls = []

    class Graph:
        def to_numpy(self, i):
            calls.append(i)
            return np.array(rows[i], dtype=np.int64)

    try:
        want_components, want_labels, want_calls = reference(n, rows, labeled, count)
    except Expected as expected:
        with pytest.raises(expected.errors):
            fcc(inputs(n, labeled, count), Graph())
        return
    calls.clear()
    components, labels = fcc(inputs(n, labeled, count), Graph())
    assert components == want_components
    assert labels.tolist() == want_labels
    assert calls == want_calls
    assert sorted(u for nodes, _ in components for u in nodes) == list(range(n))


@pytest.mark.parametrize("seed", range(4))
def test_symmetric_rows_give_the_connected_components(seed):
    from scipy import sparse
    from scipy.sparse import csgraph
    rng = np.random.default_rng(seed)
    n = 3000
    edges = rng.integers(0, n, size=(int(n * 0.6), 2))
    m = sparse.coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    m = (m + m.T).tocsr()
    labeled = rng.choice(n, size=40, replace=False)
    components, labels = fcc(inputs(n, labeled), GraphWrapper.neighbours_from_csr(m))
    count, scipy_labels = csgraph.connected_components(m, directed=False)
    assert len(components) == count
    mine = {frozenset(nodes) for nodes, _ in components}
    theirs = {frozenset(np.flatnonzero(scipy_labels == c).tolist()) for c in range(count)}
    assert mine == theirs
    # Components come in order of their lowest node, which is listed first.
    firsts = [nodes[0] for nodes, _ in components]
    assert firsts == sorted(firsts) and all(nodes[0] == min(nodes) for nodes, _ in components)
    labelled = set(labeled.tolist())
    for nodes, flag in components:
        assert flag == int(bool(labelled & set(nodes)))
        assert set(labels[nodes].tolist()) == {flag}


def test_knn_graph_components():
    rng = np.random.default_rng(7)
    points = np.concatenate([rng.normal(0, 0.1, (50, 2)), rng.normal(100, 0.1, (30, 2))])
    connections, _ = knn_graph(points, 5)
    components, labels = fcc(inputs(80, [60]), connections)
    assert [(sorted(nodes), flag) for nodes, flag in components] == [
        (list(range(50)), 0),
        (list(range(50, 80)), 1),
    ]
    assert labels.tolist() == [0] * 50 + [1] * 30


# ------------------------------------------------------ calls it makes


def recording_input(log, n, labeled=None, count=0):
    values = {"n": n, "labeled_indices": labeled, "labeled_count": count}

    class Input:
        def __getattribute__(self, name):
            log.append(("X", name))
            return values[name]

    return Input()


class RecordingNumpy:
    """Stands in for `np`: logs attribute reads and the calls of zeros/empty."""

    def __init__(self, log):
        self.log = log
        self.made = []

    def __getattr__(self, name):
        self.log.append(("np", name))
        value = getattr(np, name)
        if name not in ("zeros", "empty"):
            return value

        def make(*args, **kwargs):
            self.log.append((name, args, kwargs))
            a = value(*args, **kwargs)
            self.made.append(a)
            return a

        return make


class LoggingGraph:
    def __init__(self, log, rows):
        self.log = log
        self.rows = [np.array(r, np.int64) for r in rows]

    def to_numpy(self, i):
        self.log.append(("to_numpy", i, type(i)))
        return self.rows[i]


def test_order_of_everything_it_calls(monkeypatch):
    log = []
    fake = RecordingNumpy(log)
    monkeypatch.setattr(module, "np", fake)
    x = recording_input(log, 4, np.array([2], np.int64), 1)
    components, labels = fcc(x, LoggingGraph(log, [[1], [0, 2], [1], []]))

    def zeros():
        return [("np", "zeros"), ("np", "uint8"), ("zeros", (4,), {"dtype": np.uint8})]

    def empty():
        return [("np", "empty"), ("np", "int64"), ("empty", (4,), {"dtype": np.int64})]

    assert log == [
        ("X", "n"), *zeros(), *zeros(), ("X", "labeled_indices"), ("X", "labeled_count"),
        *zeros(),
        *empty(), ("to_numpy", 0, int), ("to_numpy", 1, int), ("to_numpy", 2, int),
        *empty(), ("to_numpy", 3, int),
    ]
    for entry in log:
        if entry[0] in ("zeros", "empty"):
            assert type(entry[1][0]) is int
    # The third array NumPy made is the result itself, not a copy.
    assert labels is fake.made[2]


def test_to_numpy_is_looked_up_for_every_node():
    looked_up = []

    class Graph:
        def __getattribute__(self, name):
            looked_up.append(name)
            return object.__getattribute__(self, name)

        def to_numpy(self, i):
            if i == 0:
                # Rebinding it mid-call takes effect at the next node.
                self.to_numpy = lambda j: np.zeros(0, np.int64) if j == 1 else 1 / 0
            return np.array([1, 2], np.int64)

    with pytest.raises(ZeroDivisionError):
        fcc(inputs(3), Graph())
    assert looked_up == ["to_numpy"] * 3


def test_rebinding_np_takes_effect_at_the_next_call(monkeypatch):
    g = GraphWrapper.from_rows([[], []], np.int64)
    log = []
    monkeypatch.setattr(module, "np", RecordingNumpy(log))
    fcc(inputs(2), g)
    assert ("np", "empty") in log
    monkeypatch.undo()
    log.clear()
    fcc(inputs(2), g)
    assert log == []


def test_np_falls_back_to_the_builtins(monkeypatch):
    log = []
    monkeypatch.delattr(module, "np")
    monkeypatch.setattr(builtins, "np", RecordingNumpy(log), raising=False)
    assert run([[1], [0]])[0] == [([0, 1], 0)]
    assert ("np", "zeros") in log


def test_without_np_the_call_fails_with_name_error(monkeypatch):
    monkeypatch.delattr(module, "np")
    assert not hasattr(builtins, "np")
    with pytest.raises(NameError) as info:
        run([[]])
    assert str(info.value) == "name 'np' is not defined"


@pytest.mark.parametrize("missing", ["zeros", "empty", "uint8", "int64"])
def test_an_np_without_a_name_fails_with_its_attribute_error(monkeypatch, missing):
    class Partial:
        def __getattr__(self, name):
            if name == missing:
                raise AttributeError(f"no {name} here")
            return getattr(np, name)

    monkeypatch.setattr(module, "np", Partial())
    with pytest.raises(AttributeError) as info:
        run([[]])
    assert str(info.value) == f"no {missing} here"
    entries = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert (BFS_ENTRY in entries) == (missing in ("empty", "int64"))


@pytest.mark.parametrize("n", [-1, -(2**31)])
def test_a_negative_count_fails_in_numpy(n):
    with pytest.raises(ValueError) as info:
        fcc(inputs(n), GraphWrapper.from_rows([], np.int64))
    with pytest.raises(ValueError) as numpy_says:
        np.zeros(n, dtype=np.uint8)
    assert str(info.value) == str(numpy_says.value)


@pytest.mark.parametrize("make", ["zeros", "empty"])
def test_short_working_arrays_fail_instead_of_overrunning(monkeypatch, make):
    # A rebound np could hand back fewer slots than nodes.
    class Short:
        def __getattr__(self, name):
            value = getattr(np, name)
            if name == make:
                return lambda n, dtype: value(max(n - 1, 0), dtype=dtype)
            return value

    monkeypatch.setattr(module, "np", Short())
    with pytest.raises(ValueError):
        run([[1], [0]])


# ------------------------------------------------------------- failures


def entries_of(error):
    return [f.name for f in traceback.extract_tb(error.__traceback__)]


def failure(x, graph):
    with pytest.raises(Exception) as info:
        fcc(x, graph)
    return info.value


def test_errors_from_to_numpy_propagate_unchanged():
    error = KeyError("from the graph")
    g = RecordingGraph([[1], error, []])
    got = failure(inputs(3), g)
    assert got is error
    assert g.calls == [0, 1]
    assert entries_of(got)[-3:] == [FCC_ENTRY, BFS_ENTRY, "to_numpy"]


def test_a_graph_without_to_numpy():
    got = failure(inputs(2), object())
    assert type(got) is AttributeError and "to_numpy" in str(got)
    assert entries_of(got)[-2:] == [FCC_ENTRY, BFS_ENTRY]


class Prop:
    def __init__(self, name, error):
        self.name, self.error = name, error

    def __getattr__(self, name):
        if name == self.name:
            raise self.error
        return {"n": 2, "labeled_indices": None, "labeled_count": 0}[name]


@pytest.mark.parametrize("name", ["n", "labeled_indices", "labeled_count"])
def test_errors_reading_x_propagate_and_nothing_is_searched(name):
    error = LookupError(f"no {name}")
    g = RecordingGraph([[], []])
    got = failure(Prop(name, error), g)
    assert got is error
    assert g.calls == []
    assert BFS_ENTRY not in entries_of(got) and FCC_ENTRY in entries_of(got)


@pytest.mark.parametrize("name", ["n", "labeled_indices", "labeled_count"])
def test_missing_x_attributes(name):
    values = {"n": 1, "labeled_indices": None, "labeled_count": 0}
    del values[name]
    got = failure(SimpleNamespace(**values), RecordingGraph([[]]))
    assert type(got) is AttributeError and name in str(got)


@pytest.mark.parametrize(
    "entry, position",
    [(3, 0), (-1, 0), (2**31 - 1, 1), (2**32 - 1, 1), (2**31, 0), (-(2**63) + 3, 1), (2**63 - 1, 0)],
)
def test_entry_outside_the_nodes_fails_naming_node_and_entry(entry, position):
    row = [entry] if position == 0 else [1, entry]
    g = RecordingGraph([[2], [], row])
    got = failure(inputs(3), g)
    assert type(got) is ValueError
    message = str(got)
    assert "node 2" in message and str(entry) in message and f"position {position}" in message
    assert g.calls == [0, 2]
    assert entries_of(got)[-2:] == [FCC_ENTRY, BFS_ENTRY]


@pytest.mark.parametrize("node", [0, 2])
def test_to_numpy_returning_none_fails_naming_the_node(node):
    rows = [[1], [2], [], []]
    g = RecordingGraph(rows)
    g.rows[node] = None
    got = failure(inputs(4), g)
    assert type(got) is TypeError
    assert f"to_numpy({node})" in str(got) and "None" in str(got)
    assert entries_of(got)[-2:] == [FCC_ENTRY, BFS_ENTRY]


@pytest.mark.parametrize(
    "labeled, count, words",
    [
        ([0, 1], 3, ["3", "2"]),
        (None, 1, ["1", "0"]),
        ([], 1, ["1", "0"]),
    ],
)
def test_labeled_count_beyond_the_list(labeled, count, words):
    g = RecordingGraph([[], []])
    got = failure(inputs(2, labeled, count), g)
    assert type(got) is ValueError and "labeled_count" in str(got)
    assert all(w in str(got) for w in words)
    assert g.calls == []
    assert entries_of(got)[-1] == FCC_ENTRY


@pytest.mark.parametrize("index", [2, -1, 2**32, -(2**63), 2**63 - 1])
def test_labelled_index_outside_the_nodes(index):
    g = RecordingGraph([[], []])
    got = failure(inputs(2, [0, index], 2), g)
    assert type(got) is ValueError
    assert "labeled_indices[1]" in str(got) and str(index) in str(got)
    assert g.calls == []
    assert BFS_ENTRY not in entries_of(got)


def test_labelled_index_check_with_no_nodes():
    got = failure(inputs(0, [0], 1), RecordingGraph([]))
    assert type(got) is ValueError and "labeled_indices[0]" in str(got)


def test_traceback_of_a_failure_before_any_search():
    got = failure(inputs("four"), RecordingGraph([AssertionError()]))
    assert entries_of(got)[-1] == FCC_ENTRY
    assert BFS_ENTRY not in entries_of(got)


def test_bfs_is_not_an_attribute():
    assert not hasattr(module, "bfs")
    assert "bfs" not in vars(module)


# ------------------------------------------------------------- ownership


class SameRows:
    """Hands out the very same row objects every time."""

    def __init__(self, rows):
        self.rows = rows

    def to_numpy(self, i):
        row = self.rows[i]
        if isinstance(row, BaseException):
            raise type(row)(*row.args)
        return row


def failing_setups():
    """(name, n, labeled, count, rows) for every way a call can end."""
    good = [[1, 2], [0], [0, 3], [2], []]
    with_row = lambda i, r: [r if k == i else v for k, v in enumerate(good)]
    return [
        ("success", good, np.array([3, 0], np.int64), 2),
        ("bad row dtype", with_row(2, np.array([0], np.int32)), None, 0),
        ("bad entry", with_row(3, [7]), None, 0),
        ("to_numpy raising", with_row(2, KeyError("row")), None, 0),
        ("None row", with_row(4, None), None, 0),
        ("tuple row", with_row(1, (0,)), None, 0),
        ("bad labeled_indices", good, np.array([0], np.int32), 1),
        ("labeled_count beyond", good, np.array([0], np.int64), 2),
        ("labelled index outside", good, np.array([9], np.int64), 1),
    ]


@pytest.mark.parametrize("name, rows, labeled, count", failing_setups(), ids=lambda v: v if isinstance(v, str) else "")
def test_references_come_back_after_many_calls(name, rows, labeled, count):
    rows = [np.array(r, np.int64) if isinstance(r, list) else r for r in rows]
    n_obj = np.int64(len(rows))
    count_obj = np.int64(count)
    x = SimpleNamespace(n=n_obj, labeled_indices=labeled, labeled_count=count_obj)
    graph = SameRows(rows)
    watched = [x, n_obj, count_obj, graph, rows, *[r for r in rows if r is not None]]
    if labeled is not None:
        watched.append(labeled)

    def attempt():
        try:
            return fcc(x, graph)
        except (ValueError, TypeError, KeyError):
            return None

    attempt()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3000):
        attempt()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert (attempt() is not None) == (name == "success")


def test_the_result_is_owned_by_the_caller_alone():
    n = 600  # node ints above the small-int cache
    rows = [[(i + 1) % n] if i % 3 else [] for i in range(n)]
    result = fcc(inputs(n, [5]), GraphWrapper.from_rows(rows, np.int64))
    components, labels = result
    # Held by the tuple, the local name and the call's argument.
    assert sys.getrefcount(result) == 2
    assert sys.getrefcount(components) == 3
    assert sys.getrefcount(labels) == 3
    for component in components:
        nodes, flag = component
        assert sys.getrefcount(component) == 3
        assert sys.getrefcount(nodes) == 3
    big = [u for nodes, _ in components for u in nodes if u > 300]
    # Node ints: held by their `nodes` list, `big`, the loop name, the argument.
    assert big and {sys.getrefcount(u) for u in big} == {4}


def test_working_arrays_and_rows_do_not_outlive_the_call(monkeypatch):
    made = []

    class Tracking:
        def __getattr__(self, name):
            value = getattr(np, name)
            if name in ("zeros", "empty"):
                def make(*args, **kwargs):
                    a = value(*args, **kwargs)
                    made.append(weakref.ref(a))
                    return a
                return make
            return value

    rows_seen = []

    class Graph:
        def __init__(self, fail_at):
            self.fail_at = fail_at

        def to_numpy(self, i):
            if i == self.fail_at:
                raise KeyError(i)
            row = np.array([(i + 1) % 6] if i != 2 else [], np.int64)
            rows_seen.append(weakref.ref(row))
            return row

    monkeypatch.setattr(module, "np", Tracking())
    components, labels = fcc(inputs(6, [1]), Graph(None))
    gc.collect()
    alive = [r() for r in made if r() is not None]
    assert alive == [labels]
    assert all(r() is None for r in rows_seen)
    del components, labels, alive
    made.clear()
    rows_seen.clear()
    with pytest.raises(KeyError):
        fcc(inputs(6, [1]), Graph(4))
    gc.collect()
    assert made and all(r() is None for r in made)
    assert rows_seen and all(r() is None for r in rows_seen)


@pytest.mark.parametrize("ends", ["success", "bad row"])
def test_labelled_node_list_export_is_given_back(ends):
    storage = bytearray(np.array([1], np.int64).tobytes())
    labeled = memoryview(storage).cast("q")
    rows = [[], [], []] if ends == "success" else [[], np.array([0], np.int32), []]
    call = lambda: fcc(inputs(3, labeled, 1), RecordingGraph(rows))
    if ends == "success":
        assert call()[1].tolist() == [0, 1, 0]
    else:
        with pytest.raises(ValueError):
            call()
    # Both would refuse while an export of ours were still held.
    labeled.release()
    storage.extend(b"\0" * 8)


def test_refused_bytearray_is_not_left_exported():
    storage = bytearray(8)
    with pytest.raises(ValueError):
        fcc(inputs(1, storage, 0), RecordingGraph([[]]))
    storage.extend(b"\0" * 8)


def test_bytearray_visited_is_given_back(monkeypatch):
    buffers = []

    class WithBytearray:
        def __getattr__(self, name):
            value = getattr(np, name)
            if name == "zeros":
                def zeros(n, dtype):
                    if not buffers:
                        buffers.append(bytearray(n))
                        return buffers[0]
                    return value(n, dtype=dtype)
                return zeros
            return value

    monkeypatch.setattr(module, "np", WithBytearray())
    fcc(inputs(2), RecordingGraph([[1], [0]]))
    assert buffers[0] == bytearray([1, 1])
    buffers[0].extend(b"\0")


def test_inputs_are_not_written():
    labeled = np.array([2, 0], np.int64)
    data = np.array([1, 0, 2, 1], np.int64)
    g = GraphWrapper(np.array([0, 1, 3, 4]), data)
    fcc(inputs(3, labeled), g)
    assert labeled.tolist() == [2, 0]
    assert g.to_numpy(1).tolist() == [0, 2] and data.tolist() == [1, 0, 2, 1]


def test_ctrl_c_stops_a_long_run(run_python):
    # Millions of one-node components whose rows a builtin serves: no Python
    # code runs per node, so only the call's own look for signals sees it.
    out = run_python("""
        import os, signal, subprocess, time
        from types import SimpleNamespace
        import numpy as np
        from korlith.algorithms.src.linkgraph.binaries.graph_components import (
            find_connected_components,
        )

        # A shell that starts the run in the background leaves SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(60)
        n = 4_000_000
        graph = SimpleNamespace(to_numpy=([np.empty(0, np.int64)] * n).__getitem__)
        # From another process: a thread of this one would wait for the lock.
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        try:
            find_connected_components(SimpleNamespace(n=n, labeled_indices=None, labeled_count=0), graph)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        print(time.perf_counter() - start)
    """).stdout.splitlines()
    assert out[0] == "interrupted"
    assert float(out[1]) < 5

"""Typed array views, seen through `find_connected_components`.

There `X.labeled_indices` is a contiguous, writable view of `int64_t`; each
neighbour row a NumPy-array view of `ITYPE_t` that is only read; `visited`
and `labeled_mask` contiguous writable views of `uint8_t`; the queue and
`vertix_component_label` writable NumPy-array views.  The arrays the
function makes itself are reached by rebinding the module's `np`.
"""

import array
import ctypes
import struct
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from korlith.algorithms.src.linkgraph.binaries import graph_components as module

from recording import RecordingGraph

fcc = module.find_connected_components


class Sub(np.ndarray):
    """A trivial subclass: takes the buffer request where exact arrays may not."""


class Counted(np.ndarray):
    """Counts buffer exports and their release; can refuse exports after a point."""

    gets = 0
    releases = 0
    refuse_after = None

    def __buffer__(self, flags):
        cls = type(self)
        cls.gets += 1
        if cls.refuse_after is not None and cls.gets > cls.refuse_after:
            raise BufferError("export refused")
        return np.ndarray.__buffer__(self.view(np.ndarray), flags)

    def __release_buffer__(self, view):
        type(self).releases += 1
        view.release()


@pytest.fixture
def counted():
    Counted.gets = Counted.releases = 0
    Counted.refuse_after = None
    yield Counted
    Counted.refuse_after = None


def inputs(n, labeled=None, count=None):
    if count is None:
        count = 0 if labeled is None else len(labeled)
    return SimpleNamespace(n=n, labeled_indices=labeled, labeled_count=count)


def outcome(call):
    """The result as plain values, or the exception as (type, message)."""
    try:
        components, labels = call()
    except Exception as e:
        return type(e), str(e)
    return components, labels.dtype.str, labels.tolist()


def mismatch(name, got):
    return f"Buffer dtype mismatch, expected '{name}' but got {got}"


def ndim_error(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


def test_the_platform_long_is_eight_bytes():
    # NumPy exports int64 as 'l' here; the rule (kind and native size, not
    # the character) is what lets it match an 8-byte view.
    assert struct.calcsize("l") == 8
    assert memoryview(np.zeros(1, np.int64)).format == "l"


# --------------------------------------------------------- neighbour rows


def unaligned(values, dtype):
    raw = bytearray(np.dtype(dtype).itemsize * len(values) + 1)
    a = np.frombuffer(raw, dtype=dtype, offset=1, count=len(values))
    a[:] = values
    assert a.flags.aligned == (a.itemsize == 1)
    return a


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


# Each maker turns the intended entries [1] of node 0's row into some array.
ROW_DTYPES = [
    ("int64", lambda v: np.array(v, np.int64), None),
    ("longlong", lambda v: np.array(v, np.longlong), None),
    ("little-endian", lambda v: np.array(v, "<i8"), None),
    ("unaligned", lambda v: unaligned(v, np.int64), None),
    ("int32", lambda v: np.array(v, np.int32), mismatch("ITYPE_t", "'int'")),
    ("intc", lambda v: np.array(v, np.intc), mismatch("ITYPE_t", "'int'")),
    ("uint64", lambda v: np.array(v, np.uint64), mismatch("ITYPE_t", "'unsigned long'")),
    ("ulonglong", lambda v: np.array(v, np.ulonglong), mismatch("ITYPE_t", "'unsigned long long'")),
    ("int16", lambda v: np.array(v, np.int16), mismatch("ITYPE_t", "'short'")),
    ("uint16", lambda v: np.array(v, np.uint16), mismatch("ITYPE_t", "'unsigned short'")),
    ("uint32", lambda v: np.array(v, np.uint32), mismatch("ITYPE_t", "'unsigned int'")),
    ("int8", lambda v: np.array(v, np.int8), mismatch("ITYPE_t", "'signed char'")),
    ("uint8", lambda v: np.array(v, np.uint8), mismatch("ITYPE_t", "'unsigned char'")),
    ("bool", lambda v: np.array(v, bool), mismatch("ITYPE_t", "'bool'")),
    ("float64", lambda v: np.array(v, np.float64), mismatch("ITYPE_t", "'double'")),
    ("float32", lambda v: np.array(v, np.float32), mismatch("ITYPE_t", "'float'")),
    ("longdouble", lambda v: np.array(v, np.longdouble), mismatch("ITYPE_t", "'long double'")),
    ("complex128", lambda v: np.array(v, np.complex128), mismatch("ITYPE_t", "'complex double'")),
    ("complex64", lambda v: np.array(v, np.complex64), mismatch("ITYPE_t", "'complex float'")),
    ("object", lambda v: np.array(v, object), mismatch("ITYPE_t", "Python object")),
    ("bytes", lambda v: np.array(v, "S8"), mismatch("ITYPE_t", "a string")),
    ("record", lambda v: np.array([(x,) for x in v], [("a", "<i8")]), mismatch("ITYPE_t", "a struct")),
    ("float16", lambda v: np.array(v, np.float16), "Unexpected format string character: 'e'"),
    ("unicode", lambda v: np.array(v, "U2"), "Unexpected format string character: 'w'"),
    ("big-endian", lambda v: np.array(v, ">i8"), BIG_ENDIAN),
    ("big-endian-int32", lambda v: np.array(v, ">i4"), BIG_ENDIAN),
    ("two-dimensional", lambda v: np.array([v], np.int64), ndim_error(1, 2)),
    ("zero-dimensional", lambda v: np.array(v[0], np.int64), ndim_error(1, 0)),
    ("subarray-dtype", lambda v: np.array(v, np.dtype((np.int64, (1,)))), ndim_error(1, 2)),
]


@pytest.mark.parametrize("wrap", [lambda a: a, lambda a: a.view(Sub)], ids=["exact", "subclass"])
@pytest.mark.parametrize("make, error", [r[1:] for r in ROW_DTYPES], ids=[r[0] for r in ROW_DTYPES])
def test_row_element_types(wrap, make, error):
    g = RecordingGraph([wrap(make([1])), np.zeros(0, np.int64)])
    got = outcome(lambda: fcc(inputs(2), g))
    if error is None:
        assert got == ([([0, 1], 0)], "|u1", [0, 0])
    else:
        assert got == (ValueError, error)
        assert g.calls == [0]


def test_row_export_refused_by_numpy_propagates():
    g = RecordingGraph([np.zeros(1, "datetime64[s]")])
    with pytest.raises(ValueError) as info:
        fcc(inputs(1), g)
    # NumPy's own message, unchanged.
    with pytest.raises(ValueError) as direct:
        memoryview(np.zeros(1, "datetime64[s]"))
    assert str(info.value) == str(direct.value)


def strided(values):
    a = np.zeros(2 * len(values), np.int64)
    a[::2] = values
    return a[::2]


def reversed_view(values):
    return np.array(values[::-1], np.int64)[::-1]


def column(values):
    # A column of a row-major matrix: a transposed, strided layout.
    m = np.zeros((len(values), 3), np.int64)
    m[:, 1] = values
    return m.T[1]


def fortran_column(values):
    m = np.asfortranarray(np.zeros((3, len(values)), np.int64))
    m[2] = values
    return m[2]


def broadcast(values):
    # Stride 0: every position holds the same entry; read-only.
    return np.broadcast_to(np.array(values[:1], np.int64), (len(values),))


LAYOUTS = {
    "contiguous": lambda v: np.array(v, np.int64),
    "strided": strided,
    "negative-stride": reversed_view,
    "transposed-column": column,
    "fortran-row": fortran_column,
    "read-only": lambda v: read_only(np.array(v, np.int64)),
    "unaligned": lambda v: unaligned(v, np.int64),
    "subclass": lambda v: np.array(v, np.int64).view(Sub),
    "subclass-negative-stride": lambda v: reversed_view(v).view(Sub),
}
ROWS = [[3, 2, 1], [0], [0, 4], [0], [2]]


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_rows_with_any_strides_are_read_as_given(layout):
    g = RecordingGraph([LAYOUTS[layout](r) for r in ROWS])
    components, labels = fcc(inputs(5, np.array([4])), g)
    assert components == [([0, 3, 2, 1, 4], 1)]
    assert labels.tolist() == [1] * 5


def test_broadcast_row_repeats_its_entry():
    g = RecordingGraph([broadcast([1, 9, 9]), broadcast([0, 0]), np.zeros(0, np.int64)])
    assert fcc(inputs(3), g)[0] == [([0, 1], 0), ([2], 0)]


@pytest.mark.parametrize(
    "row, type_name",
    [
        ([1], "list"),
        ((1,), "tuple"),
        (memoryview(np.array([1])), "memoryview"),
        (bytearray(8), "bytearray"),
        (array.array("q", [1]), "array.array"),
        (np.int64(1), "numpy.int64"),
        ("1", "str"),
    ],
    ids=["list", "tuple", "memoryview", "bytearray", "array", "scalar", "str"],
)
def test_a_row_that_is_not_an_ndarray(row, type_name):
    class Graph:
        def to_numpy(self, i):
            return row

    with pytest.raises(TypeError) as info:
        fcc(inputs(1), Graph())
    assert str(info.value) == f"Cannot convert {type_name} to numpy.ndarray"


# ---------------------------------------------- rebinding after a failure


def test_a_bad_row_reports_its_own_error_after_the_old_one_is_rebound(counted):
    good = np.array([1], np.int64).view(counted)
    g = RecordingGraph([good, np.array([0], np.int32)])
    with pytest.raises(ValueError) as info:
        fcc(inputs(2), g)
    assert str(info.value) == mismatch("ITYPE_t", "'int'")
    # Taken for node 0, given back before node 1's row was tried, taken
    # again when that failed, and given back when the call ended.
    assert (counted.gets, counted.releases) == (2, 2)


def test_when_the_old_row_cannot_be_rebound_either(counted):
    counted.refuse_after = 1
    g = RecordingGraph([np.array([1], np.int64).view(counted), np.array([0], np.int32)])
    with pytest.raises(ValueError) as info:
        fcc(inputs(2), g)
    assert str(info.value) == (
        "Buffer acquisition failed on assignment; and then reacquiring the old buffer "
        "failed too!"
    )
    assert (counted.gets, counted.releases) == (2, 1)


def test_a_row_that_is_no_array_keeps_the_old_one_bound(counted):
    # The type test comes first, so the old export is never given back early.
    g = RecordingGraph([np.array([1], np.int64).view(counted), None])
    g.rows[1] = [0]
    with pytest.raises(TypeError):
        fcc(inputs(2), g)
    assert (counted.gets, counted.releases) == (1, 1)


def test_a_first_row_that_fails_reports_its_own_error(counted):
    counted.refuse_after = 0
    g = RecordingGraph([np.array([1], np.int64).view(counted)])
    with pytest.raises(BufferError) as info:
        fcc(inputs(1), g)
    assert str(info.value) == "export refused"
    assert (counted.gets, counted.releases) == (1, 0)


def test_a_failing_row_in_a_later_component_rebinds_nothing_from_the_earlier(counted):
    # Each search binds its rows afresh: the previous search's last row is
    # not taken back when the next search's first row fails.
    g = RecordingGraph([np.zeros(0, np.int64).view(counted), np.array([0], np.int32)])
    with pytest.raises(ValueError) as info:
        fcc(inputs(2), g)
    assert str(info.value) == mismatch("ITYPE_t", "'int'")
    assert (counted.gets, counted.releases) == (1, 1)


def test_every_row_export_is_given_back(counted):
    rows = [np.array(r, np.int64).view(counted) for r in ROWS]
    g = RecordingGraph(rows)
    for _ in range(3):
        fcc(inputs(5), g)
    assert counted.gets == counted.releases == 15


# ----------------------------------------------- direct path vs buffer path


SAMENESS_ROWS = ROW_DTYPES + [
    (name, make, None) for name, make in LAYOUTS.items() if "subclass" not in name
] + [
    ("empty", lambda v: np.zeros(0, np.int64), None),
    ("empty-int32", lambda v: np.zeros(0, np.int32), None),
    ("empty-2d", lambda v: np.zeros((0, 1), np.int64), None),
    ("non-native-uint", lambda v: np.array(v, ">u8"), None),
    ("read-only-int32", lambda v: read_only(np.array(v, np.int32)), None),
]


@pytest.mark.parametrize("make", [r[1] for r in SAMENESS_ROWS], ids=[r[0] for r in SAMENESS_ROWS])
def test_exact_arrays_and_subclasses_behave_the_same(make):
    # Exact ndarrays may be bound from their own fields; subclasses always
    # take the buffer request.  Nothing observable may differ.
    def run(wrap):
        rows = [wrap(make(list(r))) for r in ROWS]
        return outcome(lambda: fcc(inputs(5, np.array([4])), RecordingGraph(rows)))

    assert run(lambda a: a) == run(lambda a: a.view(Sub))


# -------------------------------------------------- the labelled-node list


def ctypes_int64(values):
    return (ctypes.c_int64 * len(values))(*values)


def memoryview_q(values):
    return memoryview(bytearray(np.array(values, np.int64).tobytes())).cast("q")


LABELLED_ACCEPTED = {
    "int64": lambda v: np.array(v, np.int64),
    "longlong": lambda v: np.array(v, np.longlong),
    "subclass": lambda v: np.array(v, np.int64).view(Sub),
    "unaligned": lambda v: unaligned(v, np.int64),
    "memoryview-q": memoryview_q,
    "array-q": lambda v: array.array("q", v),
    "array-l": lambda v: array.array("l", v),
    "ctypes": ctypes_int64,
    # One element with a large stride still counts as contiguous.
    "one-element-slice": lambda v: np.array(v + [7, 7], np.int64)[::3],
}


@pytest.mark.parametrize("make", LABELLED_ACCEPTED.values(), ids=LABELLED_ACCEPTED.keys())
def test_labelled_node_lists_accepted(make):
    g = RecordingGraph([[], [], []])
    labeled = make([1])
    components, labels = fcc(inputs(3, labeled, 1), g)
    assert components == [([0], 0), ([1], 1), ([2], 0)]
    assert labels.tolist() == [0, 1, 0]


@pytest.mark.parametrize(
    "labeled",
    [None, np.zeros(0, np.int64), np.zeros(0, np.int64).view(Sub), bytearray(), array.array("q")],
    ids=["None", "empty", "empty-subclass", "empty-bytearray", "empty-array"],
)
def test_empty_labelled_node_lists(labeled):
    # No bytes, so the layout checks are skipped; an empty bytearray still
    # fails on its element type.
    g = RecordingGraph([[]])
    got = outcome(lambda: fcc(inputs(1, labeled, 0), g))
    if isinstance(labeled, bytearray):
        assert got == (ValueError, mismatch("int64_t", "'unsigned char'"))
    else:
        assert got == ([([0], 0)], "|u1", [0])


def labelled_refusal(labeled):
    calls = []

    class Graph:
        def to_numpy(self, i):
            calls.append(i)
            return np.zeros(0, np.int64)

    try:
        fcc(inputs(2, labeled, 0), Graph())
    except Exception as e:
        assert calls == []
        return e
    raise AssertionError("accepted")


@pytest.mark.parametrize(
    "labeled, message",
    [
        (np.zeros(1, np.int32), mismatch("int64_t", "'int'")),
        (np.zeros(1, np.float64), mismatch("int64_t", "'double'")),
        (np.zeros(1, bool), mismatch("int64_t", "'bool'")),
        (np.zeros(1, np.uint64), mismatch("int64_t", "'unsigned long'")),
        (np.zeros(0, np.int32), mismatch("int64_t", "'int'")),
        (bytearray(8), mismatch("int64_t", "'unsigned char'")),
        (array.array("i", [0, 0]), mismatch("int64_t", "'int'")),
        (array.array("d", [0]), mismatch("int64_t", "'double'")),
        (memoryview(bytearray(8)).cast("Q"), mismatch("int64_t", "'unsigned long long'")),
        (memoryview(bytearray(8)).cast("c"), mismatch("int64_t", "'char'")),
        (np.zeros(1, np.float16), "Unexpected format string character: 'e'"),
        (np.zeros(1, [("a", "<i8")]), mismatch("int64_t", "a struct")),
        (np.zeros(1, ">i8"), BIG_ENDIAN),
        (np.zeros((1, 1), np.int64), ndim_error(1, 2)),
        (np.zeros((0, 2), np.int64), ndim_error(1, 2)),
        (np.array(0, np.int64), ndim_error(1, 0)),
        (memoryview(bytearray(16)).cast("q", (2, 1)), ndim_error(1, 2)),
    ],
    ids=lambda v: None if isinstance(v, str) else type(v).__name__,
)
def test_labelled_node_lists_refused(labeled, message):
    e = labelled_refusal(labeled)
    assert (type(e), str(e)) == (ValueError, message)


class PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


# PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS: what a contiguous view asks.
CONTIGUOUS_REQUEST = 0x0001 | 0x0004 | 0x0038


def exporter_refusal(obj):
    """The exception the exporter itself raises for a contiguous view's request."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.POINTER(PyBuffer)]
    view = PyBuffer()
    try:
        get(obj, ctypes.byref(view), CONTIGUOUS_REQUEST)
    except Exception as e:
        return e
    release(ctypes.byref(view))
    raise AssertionError("the exporter gave the buffer")


@pytest.mark.parametrize(
    "labeled",
    [
        read_only(np.zeros(2, np.int64)),
        np.zeros(4, np.int64)[::2],
        np.zeros(4, np.int64)[::-1],
        np.zeros((2, 2), np.int64).T[0],
        np.zeros(4, np.int64).view(Sub)[::2],
        memoryview(bytes(8)).cast("q"),
        memoryview(bytearray(32)).cast("q")[::2],
        bytes(8),
    ],
    ids=["read-only", "strided", "reversed", "column", "strided-subclass", "bytes-view",
         "strided-memoryview", "bytes"],
)
def test_labelled_node_lists_the_exporter_refuses(labeled):
    # Read-only or non-contiguous memory: the exporter's own error, unchanged.
    expected = exporter_refusal(labeled)
    got = labelled_refusal(labeled)
    assert (type(got), str(got)) == (type(expected), str(expected))


def test_a_labelled_node_list_that_exports_nothing():
    e = labelled_refusal([1])
    assert type(e) is TypeError


def test_writes_nothing_into_the_labelled_node_list():
    labeled = np.array([2, 0], np.int64)
    fcc(inputs(3, labeled), RecordingGraph([[], [], []]))
    assert labeled.tolist() == [2, 0]


# ------------------------------------------- the arrays the function makes


class FakeNumpy:
    """Stands in for the module's `np`; `change(maker, index, array)` may swap
    the array that the maker's index-th call returns."""

    def __init__(self, change):
        self.change = change
        self.counts = {"zeros": 0, "empty": 0}

    def __getattr__(self, name):
        return getattr(np, name)

    def _made(self, maker, n, dtype):
        index = self.counts[maker]
        self.counts[maker] += 1
        return self.change(maker, index, getattr(np, maker)(n, dtype=dtype))

    def zeros(self, n, dtype=None):
        return self._made("zeros", n, dtype)

    def empty(self, n, dtype=None):
        return self._made("empty", n, dtype)


def with_numpy(monkeypatch, change):
    monkeypatch.setattr(module, "np", FakeNumpy(change))


VISITED, LABELED_MASK, COMPONENT_LABEL = 0, 1, 2


def swap(target, replacement):
    """A change that replaces one array: ("zeros", k) or ("empty", any)."""
    maker, which = target

    def change(made_by, index, a):
        if made_by == maker and (which is None or which == index):
            return replacement(a)
        return a

    return change


def two_node_call():
    rows = [np.array([1], np.int64), np.array([0], np.int64)]

    class Graph:
        def to_numpy(self, i):
            return rows[i]

    return fcc(inputs(2, np.array([1]), 1), Graph())


@pytest.mark.parametrize(
    "target, replacement, message",
    [
        (("zeros", VISITED), lambda a: a.astype(np.int64), mismatch("uint8_t", "'long'")),
        (("zeros", LABELED_MASK), lambda a: a.astype(np.int8), mismatch("uint8_t", "'signed char'")),
        (("zeros", COMPONENT_LABEL), lambda a: a.astype(np.float64), mismatch("uint8_t", "'double'")),
        (("empty", None), lambda a: a.astype(np.int32), mismatch("ITYPE_t", "'int'")),
        (("zeros", VISITED), lambda a: a.reshape(1, -1), ndim_error(1, 2)),
        (("zeros", COMPONENT_LABEL), lambda a: a.reshape(1, -1), ndim_error(1, 2)),
        (("empty", None), lambda a: a.reshape(-1, 1), ndim_error(1, 2)),
        (("zeros", COMPONENT_LABEL), lambda a: bytearray(len(a)),
         "Cannot convert bytearray to numpy.ndarray"),
        (("empty", None), lambda a: list(a), "Cannot convert list to numpy.ndarray"),
        # One-byte strings are of a signed kind.
        (("zeros", VISITED), lambda a: np.zeros(len(a), "S1"), mismatch("uint8_t", "a string")),
    ],
)
def test_arrays_made_through_np_are_checked(monkeypatch, target, replacement, message):
    with_numpy(monkeypatch, swap(target, replacement))
    with pytest.raises((ValueError, TypeError)) as info:
        two_node_call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "target, replacement",
    [
        (("zeros", VISITED), lambda a: bytearray(len(a))),
        (("zeros", LABELED_MASK), lambda a: a.astype(bool)),
        (("zeros", VISITED), lambda a: memoryview(bytearray(len(a))).cast("c")),
        (("zeros", COMPONENT_LABEL), lambda a: a.astype(bool)),
        (("empty", None), lambda a: np.zeros(len(a) * 2, np.int64)[::2]),
        (("empty", None), lambda a: a.astype(np.longlong)),
    ],
    ids=["bytearray-visited", "bool-mask", "char-memoryview",
         "bool-labels", "strided-queue", "longlong-queue"],
)
def test_arrays_made_through_np_accepted(monkeypatch, target, replacement):
    with_numpy(monkeypatch, swap(target, replacement))
    components, labels = two_node_call()
    assert components == [([0, 1], 1)]
    assert [int(v) for v in labels] == [1, 1]


@pytest.mark.parametrize(
    "target",
    [("zeros", VISITED), ("zeros", LABELED_MASK), ("zeros", COMPONENT_LABEL), ("empty", None)],
    ids=["visited", "labeled_mask", "vertix_component_label", "queue"],
)
def test_read_only_working_arrays_are_refused(monkeypatch, target):
    with_numpy(monkeypatch, swap(target, read_only))
    with pytest.raises(ValueError) as info:
        two_node_call()
    assert "read-only" in str(info.value)


def warn_on_write(a):
    # broadcast_arrays results warn when they are first written.
    return np.broadcast_arrays(np.zeros(1, a.dtype), np.zeros(len(a)))[0]


WRITTEN_ARRAYS = {
    "plain": lambda a: a,
    "read-only": read_only,
    "int8": lambda a: a.astype(np.int8),
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "strided": lambda a: np.zeros(len(a) * 2, a.dtype)[::2],
    "reversed": lambda a: np.zeros(len(a) * 2, a.dtype)[::-2],
    "unaligned": lambda a: unaligned(np.zeros(len(a)), a.dtype),
    "2d": lambda a: a.reshape(1, -1),
    "warn-on-write": warn_on_write,
    "stride-0": lambda a: np.lib.stride_tricks.as_strided(np.zeros(1, a.dtype), (len(a),), (0,)),
}


@pytest.mark.parametrize("target", [("zeros", COMPONENT_LABEL), ("empty", None)],
                         ids=["vertix_component_label", "queue"])
@pytest.mark.parametrize("replacement", WRITTEN_ARRAYS.values(), ids=WRITTEN_ARRAYS.keys())
def test_written_arrays_exact_and_subclass_behave_the_same(monkeypatch, target, replacement):
    def run(wrap):
        with_numpy(monkeypatch, swap(target, lambda a: wrap(replacement(a))))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = outcome(two_node_call)
        return got, [(w.category, str(w.message)) for w in caught]

    assert run(lambda a: a) == run(lambda a: a.view(Sub))


def test_vertix_component_label_is_the_array_np_made(monkeypatch):
    made = []

    def keep(maker, index, a):
        if maker == "zeros" and index == COMPONENT_LABEL:
            a = a.view(Sub)
            made.append(a)
        return a

    with_numpy(monkeypatch, keep)
    components, labels = two_node_call()
    assert labels is made[0]

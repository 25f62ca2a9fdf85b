"""Plain-Python models of the three native algorithms, for the tests.

Each model takes the same objects as the native function and makes the same
calls on them in the same order (attribute reads, ``to_numpy``, NumPy), so a
test can run the model and the native function on one set of recording
objects and compare both the results and the call logs.

Where the native function fails, a model either lets the same exception out
(one raised by a caller's object: ``to_numpy``, ``__int__``, a property) or
raises :class:`Expected` naming the exception types the native function may
raise there.  The failures of the interpreter's and NumPy's buffer requests
are theirs to word, so for those a model names every type they use.
"""

from __future__ import annotations

import math
import types

import numpy as np

__all__ = [
    "Expected",
    "int32_of",
    "size_of",
    "real_of",
    "contiguous_values",
    "array_row_values",
    "components_model",
    "reference_components",
    "contribution",
    "propagation_model",
    "reference_propagation",
    "first_strict_min",
    "refine_model",
    "cluster_refine_model",
]

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# A buffer request that the exporter refuses (read-only memory for a
# writable request, a layout that is not contiguous) fails with whatever the
# exporter raises: NumPy raises ValueError, memoryview and bytes BufferError.
REFUSED_REQUEST = (ValueError, BufferError)


class Expected(Exception):
    """The model's prediction that the native call fails here.

    ``errors`` are the exception types the native call may raise; ``what``
    says why, for the assertion message.
    """

    def __init__(self, errors, what):
        super().__init__(what)
        self.errors = errors if isinstance(errors, tuple) else (errors,)
        self.what = what


# ------------------------------------------------------------ conversions


def _integer(value):
    """An int from `value` by the rules of the native conversions: an int (or
    int subclass) as it is, anything else through its type's ``__int__``."""
    if isinstance(value, int):
        return int(value)
    method = getattr(type(value), "__int__", None)
    if method is None:
        raise Expected(TypeError, f"{type(value).__name__} has no __int__")
    result = method(value)  # whatever it raises propagates unchanged
    if not isinstance(result, int):
        raise Expected(TypeError, f"__int__ returned {type(result).__name__}")
    return int(result)


def int32_of(value):
    """A 32-bit signed machine integer, or the failure the native side gives."""
    v = _integer(value)
    if not INT32_MIN <= v <= INT32_MAX:
        raise Expected(OverflowError, f"{v} is outside the 32-bit range")
    return v


def size_of(value):
    """A 64-bit unsigned machine size, or the failure the native side gives."""
    v = _integer(value)
    if v < 0:
        raise Expected(OverflowError, f"{v} is negative")
    if v >= 2**64:
        raise Expected(OverflowError, f"{v} is outside 64 bits")
    return v


def real_of(value):
    """A 64-bit real by the interpreter's own conversion, or its failure."""
    if type(value) is float:
        return value
    method = getattr(type(value), "__float__", None)
    if method is not None:
        result = method(value)
        if not isinstance(result, float):
            raise Expected(TypeError, f"__float__ returned {type(result).__name__}")
        return float(result)
    index = getattr(type(value), "__index__", None)
    if index is None:
        raise Expected(TypeError, f"{type(value).__name__} is not a real")
    v = index(value)
    try:
        return float(v)
    except OverflowError:
        raise Expected(OverflowError, f"{v} is too large for a real") from None


# ---------------------------------------------------------- typed views

_SIGNED, _UNSIGNED, _REAL, _CHAR, _OBJECT, _POINTER = range(6)

_KIND = {
    **dict.fromkeys("bhilqsp", _SIGNED),
    **dict.fromkeys("?BHILQ", _UNSIGNED),
    **dict.fromkeys("fdg", _REAL),
    "c": _CHAR,
    "O": _OBJECT,
    "P": _POINTER,
}
_STANDARD_SIZE = {
    **dict.fromkeys("?cbBsp", 1),
    **dict.fromkeys("hH", 2),
    **dict.fromkeys("iIlLf", 4),
    **dict.fromkeys("qQd", 8),
    **dict.fromkeys("OP", 8),
}
_NATIVE_SIZE = {**_STANDARD_SIZE, "l": 8, "L": 8, "g": 16}

#: element types as (name, kind, size)
INT64 = ("int64_t", _SIGNED, 8)
ITYPE = ("ITYPE_t", _SIGNED, 8)
INT = ("int", _SIGNED, 4)
FLOAT32 = ("float32_t", _REAL, 4)
FLOAT64 = ("float64_t", _REAL, 8)
DOUBLE = ("double", _REAL, 8)
UINT8 = ("uint8_t", _UNSIGNED, 1)


def _format_matches(fmt, element):
    """Whether a buffer format describes exactly one item of `element`; the
    failures are all ValueError."""
    _, kind, size = element
    fmt = fmt or "B"
    standard = False
    items = 0
    i = 0
    while i < len(fmt):
        c = fmt[i]
        if c in "@^":
            standard = False
            i += 1
            continue
        if c in "=<":
            standard = True
            i += 1
            continue
        if c in ">!":
            return False
        count = 1
        if c.isdigit():
            j = i
            while j < len(fmt) and fmt[j].isdigit():
                j += 1
            count = int(fmt[i:j])
            i = j
            if i == len(fmt):
                break
            c = fmt[i]
        if c == "Z" or c not in _KIND:
            return False
        i += 1
        if standard and c == "g":
            return False
        if count == 0:
            continue
        width = (_STANDARD_SIZE if standard else _NATIVE_SIZE)[c]
        if items or count > 1:
            return False
        if not ((_KIND[c] == kind or _KIND[c] == _CHAR) and width == size):
            return False
        items = 1
    return items == 1


def _checked(view, ndim, element, itemsize):
    if view.ndim != ndim:
        raise Expected(ValueError, f"{view.ndim} dimensions, {ndim} wanted")
    if not _format_matches(view.format, element):
        raise Expected(ValueError, f"format {view.format!r} is not {element[0]}")
    if itemsize != element[2]:
        raise Expected(ValueError, f"item size {itemsize}")


def contiguous_values(obj, element, ndim=1):
    """What a contiguous, writable view of `obj` holds, as a list (None for an
    empty view), or the failure of binding it."""
    if obj is None:
        return None
    try:
        view = memoryview(obj)
    except TypeError:
        raise Expected(TypeError, f"{type(obj).__name__} exports no buffer") from None
    with view:
        if view.readonly:
            raise Expected(REFUSED_REQUEST, "read-only buffer")
        if not view.c_contiguous:
            raise Expected(REFUSED_REQUEST, "not C-contiguous")
        _checked(view, ndim, element, view.itemsize)
        return np.asarray(view).tolist()


def array_row_values(obj, element, node):
    """What a one-dimensional, read-only NumPy-array view of a row returned by
    ``to_numpy`` holds, as a list, or the failure of binding it.  None is let
    through by the array-type test but has no entries to follow, so it fails
    the call."""
    if obj is None:
        raise Expected(TypeError, f"to_numpy({node}) returned None")
    if not isinstance(obj, np.ndarray):
        raise Expected(TypeError, f"to_numpy({node}) returned {type(obj).__name__}")
    try:
        view = memoryview(obj)
    except (ValueError, BufferError, TypeError) as exc:
        raise Expected((type(exc),), f"row of {obj.dtype} exports no buffer") from None
    with view:
        _checked(view, 1, element, view.itemsize)
        return np.asarray(view).tolist()


# ------------------------------------------------- connected components


def components_model(X, connections):
    """find_connected_components in plain Python.

    Returns ``(components, flags)`` with ``components`` a list of
    ``(nodes, is_labeled)`` tuples and ``flags`` a list of ints; calls
    ``connections.to_numpy`` exactly where the native search does.
    """
    n = int32_of(X.n)
    if n < 0:
        raise Expected(ValueError, f"np.zeros({n})")
    labelled = contiguous_values(X.labeled_indices, INT64)
    count = int32_of(X.labeled_count)
    mask = [0] * n
    available = 0 if labelled is None else len(labelled)
    if count > available:
        raise Expected(ValueError, f"labeled_count {count} > {available} entries")
    for i in range(max(count, 0)):
        index = labelled[i]
        if not 0 <= index < n:
            raise Expected(ValueError, f"labeled_indices[{i}] = {index}")
        mask[index] = 1

    visited = [0] * n
    flags = [0] * n
    components = []
    for v in range(n):
        if visited[v]:
            continue
        visited[v] = 1
        queue = [v]
        nodes = []
        flag = mask[v]
        head = 0
        while head < len(queue):
            node = queue[head]
            head += 1
            nodes.append(node)
            row = array_row_values(connections.to_numpy(node), ITYPE, node)
            for j, entry in enumerate(row):
                u = int(entry)
                if not 0 <= u < n:
                    raise Expected(ValueError, f"row {node}[{j}] = {entry}")
                if visited[u]:
                    continue
                visited[u] = 1
                flag = flag or mask[u]
                queue.append(u)
        for u in nodes:
            flags[u] = flag
        components.append((nodes, flag))
    return components, flags


def reference_components(n, rows, labeled, count):
    """The components model over rows given as sequences: (components,
    flags, the nodes whose rows were asked for, in order)."""
    calls = []

    class Rows:
        def to_numpy(self, i):
            calls.append(i)
            return np.asarray(rows[i], dtype=np.int64)

    labelled = None if labeled is None else np.array(labeled, dtype=np.int64)
    X = types.SimpleNamespace(n=n, labeled_indices=labelled, labeled_count=count)
    components, flags = components_model(X, Rows())
    return components, flags, calls


# ------------------------------------------------- label propagation


def contribution(w):
    """(1/w)^2 in double arithmetic, with IEEE results where Python raises."""
    w = float(w)
    pull = 1.0 / w if w != 0.0 else math.copysign(math.inf, w)
    return pull * pull


def propagation_model(connections, weights, labels, max_iterations=50000, tolerance=1e-3):
    """weighted_label_propagation in plain Python.

    `labels` is a list, changed in place as the native function changes the
    caller's buffer, so after a failure it holds the labels written before
    the failing node.  Calls ``to_numpy`` exactly where the native sweeps do
    and returns the number of sweeps run.
    """
    n = len(labels)
    confidence = [0.0] * n
    sweeps = 0
    while sweeps < max_iterations:
        largest = 0.0
        for i in range(n):
            if labels[i] != -1:
                continue
            neighbour_obj = connections.to_numpy(i)
            row = [] if neighbour_obj is None else array_row_values(neighbour_obj, INT64, i)
            weight_obj = weights.to_numpy(i)
            row_weights = [] if weight_obj is None else array_row_values(weight_obj, FLOAT32, i)
            if neighbour_obj is None or weight_obj is None:
                raise Expected(TypeError, f"a row of node {i} is None")
            if len(row_weights) < len(row):
                raise Expected(ValueError, f"weight row of node {i} is short")
            sums = {}
            for j in range(len(row)):
                w = row_weights[j]
                k = int(row[j])
                if not 0 <= k < n:
                    raise Expected(ValueError, f"row {i}[{j}] = {row[j]}")
                m = labels[k]
                if m == -1:
                    continue
                if m in sums:
                    sums[m] += contribution(w)
                else:
                    sums[m] = contribution(w)
            best, best_sum = -1, -1.0
            for m, s in sums.items():
                if s > best_sum:
                    best, best_sum = m, s
            change = abs(confidence[i] - best_sum)
            if change > largest:
                largest = change
            confidence[i] = best_sum
            labels[i] = best
        if tolerance > largest:
            break
        sweeps += 1
    return sweeps


def reference_propagation(neighbours, weights, labels, max_iterations=50000, tolerance=1e-3):
    """The propagation model over rows given as sequences: (final labels,
    nodes processed in order)."""
    processed = []

    class Rows:
        def __init__(self, rows, log):
            self.rows, self.log = rows, log

        def to_numpy(self, i):
            if self.log is not None:
                self.log.append(i)
            return self.rows[i]

    labels = [int(v) for v in labels]
    propagation_model(Rows(neighbours, processed), Rows(weights, None), labels,
                      max_iterations, tolerance)
    return labels, processed


# ------------------------------------------------- cluster post-processing


def first_strict_min(D, labels):
    """Per column of D, the label of the first row strictly below every
    earlier one, starting from +inf: NaN never wins, ties keep the first."""
    D = np.where(np.isnan(D), np.inf, D)
    at = D.argmin(axis=0)
    won = D[at, np.arange(D.shape[1])] < np.inf
    return np.where(won, np.asarray(labels)[at], -1)


def refine_model(points, labels_in, metric="minkowski", p=2, threshold=-1, blocks=False):
    """cluster_refine in plain Python, from its arguments after binding.

    With `blocks`, each step asks for its distances in one call, which gives
    the same labels as one call per pair for scikit-learn's own metrics.
    """
    from sklearn.metrics import DistanceMetric

    if points is None:
        # An empty view: no rows, and np.array of it is NumPy's None array.
        n = 0
    else:
        live = np.asarray(memoryview(points))
        n = live.shape[0]

    def all_points():
        # A new copy for every centroid, as the native call makes one: the
        # working labels could share memory with the points.
        return np.array(None) if points is None else np.array(live)

    labels = labels_in.copy()
    if metric == "minkowski":
        dist = DistanceMetric.get_metric(metric, p=p)
    else:
        dist = DistanceMetric.get_metric(metric)

    def table():
        centroids = {}
        for value in np.unique(labels):
            label = int32_of(value)
            if label != -1:
                centroids[label] = np.mean(all_points()[labels == label], axis=0)
        return centroids

    def nearest(candidates, distance):
        best, found = np.inf, -1
        for label, c in candidates:
            d = real_of(distance(c))
            if d < best:
                best, found = d, label
        return found

    A = table()
    below = [(label, c) for label, c in A.items() if label < threshold]
    eligible = [(label, c) for label, c in A.items() if label >= threshold]
    if blocks and below and eligible:
        targets = first_strict_min(
            dist.pairwise(np.array([c for _, c in eligible]), np.array([c for _, c in below])),
            [label for label, _ in eligible],
        )
    else:
        targets = [
            nearest(
                [(o, oc) for o, oc in eligible if o != label],
                lambda oc, c=c: dist.pairwise([oc], [c])[0][0],
            )
            for label, c in below
        ]
    for (label, _), target in zip(below, targets):
        labels[labels == label] = int(target)

    B = table()
    if len(labels) < n:
        raise Expected(ValueError, f"{len(labels)} labels for {n} rows")
    noise = [i for i in range(n) if labels[i] == -1]
    if blocks and B and noise:
        labels[noise] = first_strict_min(
            dist.pairwise(np.array(list(B.values())), all_points()[noise]), list(B)
        )
    else:
        for i in noise:
            # The row as it is when asked for, not as it was.
            labels[i] = nearest(B.items(), lambda c, i=i: dist.pairwise([c], [live[i]])[0][0])
    return labels


def cluster_refine_model(points, labels_in, metric="minkowski", p=2, threshold=-1,
                         given=()):
    """cluster_refine in plain Python, from the arguments as passed: the
    argument checks in their order, then the algorithm.  `given` names the
    optional parameters that were passed (the others keep their machine
    defaults and are not converted)."""
    if points is not None:
        contiguous_values(points, DOUBLE, ndim=2)
    p = int32_of(p) if "p" in given else 2
    threshold = int32_of(threshold) if "threshold" in given else -1
    if labels_in is not None and not isinstance(labels_in, np.ndarray):
        raise Expected(TypeError, f"labels_in is {type(labels_in).__name__}")
    if metric is not None and type(metric) is not str:
        raise Expected(TypeError, f"metric is {type(metric).__name__}")
    if labels_in is not None:
        try:
            view = memoryview(labels_in)
        except (ValueError, BufferError, TypeError) as exc:
            raise Expected((type(exc),), "labels_in exports no buffer") from None
        with view:
            _checked(view, 1, INT, view.itemsize)
    return refine_model(points, labels_in, metric, p, threshold)

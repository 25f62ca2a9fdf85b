"""Checks and conversions of korlith's arguments.

Every public function of korlith refuses bad input with an exception that
names the argument and the value it got.  The pieces that several front
modules share (:mod:`korlith.api`, :mod:`korlith.estimators`,
:mod:`korlith.distributed`) live here, so each message is worded in one
place.  Importing this module costs NumPy and nothing else; scikit-learn is
imported only by :func:`distance_metric`.
"""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = [
    "available_cpus",
    "check_length",
    "check_node_count",
    "check_options",
    "check_indptr",
    "check_row_lengths",
    "checked_weights",
    "count_from_labelled",
    "describe",
    "distance_metric",
    "first_missing",
    "first_outside_int32",
    "has_rows",
    "index",
    "INT32",
    "int32_copy",
    "int_array",
    "integral_array",
    "is_canonical",
    "is_sparse",
    "MAX_SWEEPS",
    "node_count",
    "outside_nodes",
    "raise_if_outside",
    "raise_outside_edges",
    "refine_options",
    "refuse_rows_for_changed",
    "square_csr",
    "thread_count",
    "to_csr",
]

INT32 = np.iinfo(np.int32)

# The sweep counter of the native propagation is 64 bits wide.
MAX_SWEEPS = 2**64 - 1


def describe(value: Any) -> str:
    """A short description of `value` for an error message."""
    if isinstance(value, np.ndarray):
        return f"array of shape {value.shape} and dtype {value.dtype}"
    return f"{type(value).__name__}"


def index(value: Any, name: str) -> int:
    """`value` as a Python int; bools and non-integers are refused by `name`."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {describe(value)}") from None


def integral_array(values: Any, name: str, dtype: np.dtype[Any]) -> Any:
    """`values` as an array of the integer `dtype`, refusing by `name` what
    would not survive the cast: a fraction (1.5 is never truncated to 1), a
    NaN or infinity, and a whole number the dtype cannot hold."""
    array = np.asarray(values)
    if array.dtype.kind in "iub":
        info = np.iinfo(dtype)
        if array.dtype.kind != "b" and array.size and (
                array.min() < info.min or array.max() > info.max):
            bad = array[(array < info.min) | (array > info.max)].flat[0]
            raise ValueError(f"{name} holds {bad}, which {dtype} cannot hold")
        return array.astype(dtype, copy=False)
    if array.dtype.kind == "f":
        whole = np.isfinite(array) & (array == np.trunc(array))
        if not whole.all():
            bad = array[~whole].flat[0]
            raise ValueError(f"{name} must hold whole numbers, got {bad}")
        info = np.iinfo(dtype)
        # Compared as floats: the bounds of int64 round up to 2**63, which
        # no int64 holds, so the upper test is strict.
        outside = (array < float(info.min)) | (array >= float(info.max) + 1.0)
        if outside.any():
            bad = array[outside].flat[0]
            raise ValueError(f"{name} holds {bad}, which {dtype} cannot hold")
        return array.astype(dtype)
    if array.size == 0:
        return array.astype(dtype)
    raise TypeError(f"{name} must hold integers, got {describe(array)}")


def thread_count(n_jobs: Any, name: str = "n_jobs") -> int:
    """The number of threads `n_jobs` asks for, as scikit-learn reads it:
    None is 1, a negative count leaves ``-n_jobs - 1`` of the processors this
    process may use idle (-1 takes them all), 0 is refused.  The kernels take
    the count as given, so this is the one place that resolves it.

    Examples
    --------
    >>> thread_count(None), thread_count(3)
    (1, 3)
    >>> thread_count(-1) == available_cpus()
    True
    """
    if n_jobs is None:
        return 1
    count = index(n_jobs, name)
    if count == 0:
        raise ValueError(f"{name} must not be 0: give a thread count, or -1 for every processor")
    if count > 0:
        return count
    return max(available_cpus() + 1 + count, 1)


def available_cpus() -> int:
    """The processors this process may use: the ones its CPU affinity allows,
    cut to the CPU quota of its control group (a container's ``--cpus``),
    rounded up; at least 1."""
    import os

    cpus = os.process_cpu_count() or 1
    quota = _cgroup_cpu_quota()
    if quota is not None:
        import math

        cpus = min(cpus, max(1, math.ceil(quota)))
    return cpus


def _cgroup_cpu_quota(root: str = "/sys/fs/cgroup", self_cgroup: str = "/proc/self/cgroup"
                      ) -> float | None:
    """The CPUs' worth of time the process's control group and its parents
    allow (the smallest quota on the way up), or None without a quota.

    cgroup v2 writes it to ``cpu.max`` as "QUOTA PERIOD" ("max" for none);
    v1 to ``cpu.cfs_quota_us`` (-1 for none) and ``cpu.cfs_period_us``."""
    import os

    try:
        with open(self_cgroup) as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    quotas = []
    for line in lines:
        hierarchy, _, rest = line.partition(":")
        controllers, _, path = rest.partition(":")
        if hierarchy == "0" and not controllers:
            places = [(os.path.join(root, path.lstrip("/")), "v2")]
        elif "cpu" in controllers.split(","):
            places = [(os.path.join(root, folder, path.lstrip("/")), "v1")
                      for folder in (controllers, "cpu", "cpu,cpuacct")]
        else:
            continue
        for folder, version in places:
            # Up to the root: a parent's quota binds its children too.
            while True:
                quota = _quota_in(folder, version)
                if quota is not None:
                    quotas.append(quota)
                parent = os.path.dirname(folder)
                if len(parent) < len(root) or parent == folder:
                    break
                folder = parent
    return min(quotas) if quotas else None


def _quota_in(folder: str, version: str) -> float | None:
    try:
        if version == "v2":
            with open(f"{folder}/cpu.max") as file:
                quota, period = file.read().split()[:2]
            return None if quota == "max" else int(quota) / int(period)
        with open(f"{folder}/cpu.cfs_quota_us") as file:
            quota = int(file.read())
        with open(f"{folder}/cpu.cfs_period_us") as file:
            period = int(file.read())
        return None if quota < 0 or period <= 0 else quota / period
    except (OSError, ValueError):
        return None


def first_outside_int32(values: Any) -> Any:
    """The first entry of the integer array `values` outside the 32-bit range,
    or None when every entry fits."""
    if not values.size or np.can_cast(values.dtype, np.int32):
        return None
    if values.min() < INT32.min or values.max() > INT32.max:
        return values[(values < INT32.min) | (values > INT32.max)][0]
    return None


def refine_options(metric: Any, p: Any, threshold: Any) -> tuple[str, int, int]:
    """`metric`, `p` and `threshold` as cluster_refine takes them, each
    refused with its name and value."""
    if type(metric) is not str:
        raise TypeError(f"metric must be a str, got {describe(metric)}")
    p = index(p, "p")
    threshold = index(threshold, "threshold")
    for name, value in (("p", p), ("threshold", threshold)):
        if not INT32.min <= value <= INT32.max:
            raise ValueError(f"{name} must fit in 32 bits, got {value}")
    return metric, p, threshold


def distance_metric(metric: str, p: int, metric_params: dict[str, Any] | None = None) -> Any:
    """scikit-learn's DistanceMetric for `metric`, as cluster_refine makes it:
    only the Minkowski metric takes the order `p`."""
    from sklearn.metrics import DistanceMetric

    params = dict(metric_params or {})
    if metric == "minkowski":
        params.setdefault("p", p)
    return DistanceMetric.get_metric(metric, **params)


# ------------------------------------------------------- graphs and labels


def first_missing(values: Any) -> tuple[int, ...] | None:
    """The position of the first missing value (NaN, None, pandas' NA or NaT)
    in the array `values`, or None when it holds none."""
    if values.dtype.kind in "fc":
        missing = np.isnan(values)
    elif values.dtype == object:
        missing = np.frompyfunc(_is_missing, 1, 1)(values).astype(bool)
    else:
        return None
    if not missing.any():
        return None
    return tuple(int(i) for i in np.argwhere(missing)[0])


def _is_missing(value: Any) -> bool:
    if value is None or type(value).__name__ in ("NAType", "NaTType"):
        return True
    return isinstance(value, (float, np.floating)) and value != value


def check_indptr(matrix: Any, name: str) -> None:
    """A compressed matrix's `indptr` as SciPy needs it before it reads it:
    1-D integers that start at 0, never decrease and end within `indices`.
    Any other matrix passes."""
    indptr = getattr(matrix, "indptr", None)
    indices = getattr(matrix, "indices", None)
    if indptr is None or indices is None:
        return
    indptr = np.asarray(indptr)
    if indptr.ndim != 1 or indptr.size == 0 or indptr.dtype.kind not in "iu":
        raise ValueError(f"{name}.indptr must be a non-empty 1-D array of integers, "
                         f"got {describe(indptr)}")
    length = np.asarray(indices).size
    if indptr[0] != 0:
        raise ValueError(f"{name}.indptr must start at 0, got {indptr[0]}")
    steps = np.diff(indptr)
    if steps.size and steps.min() < 0:
        at = int(np.flatnonzero(steps < 0)[0])
        raise ValueError(f"{name}.indptr must not decrease, but indptr[{at}] is "
                         f"{indptr[at]} and indptr[{at + 1}] is {indptr[at + 1]}")
    if indptr[-1] > length:
        raise ValueError(f"{name}.indptr ends at {indptr[-1]}, past the {length} stored "
                         f"entries of {name}.indices")


def is_sparse(obj: Any) -> bool:
    # Duck-typed so that SciPy is never imported here: any sparse matrix or
    # array (and anything else that converts itself to CSR) qualifies.
    return hasattr(obj, "tocsr") and hasattr(obj, "shape")


def has_rows(obj: Any) -> bool:
    return callable(getattr(obj, "to_numpy", None))


def outside_nodes(indices: Any, n: int) -> bool:
    """Whether the non-empty integer array `indices` holds an id outside 0..n-1."""
    if indices.dtype.kind == "i" and indices.dtype.isnative:
        # One pass instead of a min and a max: read unsigned, a negative id
        # is larger than any node.
        return bool(indices.view(f"u{indices.itemsize}").max() >= n)
    return bool(indices.min() < 0 or indices.max() >= n)


def square_csr(matrix: Any, name: str) -> Any:
    """`matrix` in CSR form, as it comes (no copy for a CSR matrix), once its
    shape is square and its `indptr` fit for SciPy to read."""
    shape = tuple(matrix.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{name} must be a square n-by-n sparse matrix, got shape {shape}")
    if shape[0] > INT32.max:
        raise ValueError(f"{name} may have at most {INT32.max} nodes, got {shape[0]}")
    # A bad indptr would reach SciPy's own loops, which do not check it.
    check_indptr(matrix, name)
    csr = matrix.tocsr()
    check_indptr(csr, name)
    return csr


def to_csr(matrix: Any, name: str) -> tuple[Any, bool]:
    """`matrix` in canonical CSR form, and whether that took a change.

    Canonical is SciPy's word: within each row the column indices ascend and
    none repeats.  A matrix that is not is copied and its duplicates summed
    (``sum_duplicates``), as SciPy's own arithmetic would see it; the
    caller's matrix is never changed.
    """
    csr = square_csr(matrix, name)
    shape = tuple(csr.shape)
    n = shape[0]
    indices = np.asarray(csr.indices)
    if indices.size and outside_nodes(indices, n):
        bad = indices[(indices < 0) | (indices >= n)][0]
        raise ValueError(f"{name} holds the neighbour index {bad}, outside 0..{n - 1}")
    if is_canonical(csr):
        return csr, False
    if callable(getattr(csr, "sum_duplicates", None)) and callable(getattr(csr, "copy", None)):
        csr = csr.copy()
    else:
        from scipy.sparse import csr_array

        csr = csr_array((np.asarray(csr.data), indices, np.asarray(csr.indptr)), shape=shape,
                        copy=True)
    csr.sum_duplicates()
    return csr, True


def is_canonical(csr: Any) -> bool:
    flag = getattr(csr, "has_canonical_format", None)
    if isinstance(flag, bool):
        return flag
    indptr, indices = np.asarray(csr.indptr), np.asarray(csr.indices)
    nnz = int(indptr[-1])
    if nnz < 2:
        return True
    ascending = np.diff(indices[:nnz]) > 0
    # A step from one row's last entry to the next row's first may go down.
    ends = indptr[1:-1]
    ascending[ends[(ends > 0) & (ends < nnz)] - 1] = True
    return bool(ascending.all())


def node_count(obj: Any) -> int | None:
    if is_sparse(obj):
        return int(obj.shape[0])
    try:
        return len(obj)
    except TypeError:
        return None


def int_array(values: Any, name: str) -> npt.NDArray[Any]:
    """`values` as a 1-D integer array (not yet copied), with clear errors."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got {describe(array)}")
    if array.dtype.kind not in "iu":
        if array.size == 0 and array.dtype.kind == "f":
            # np.asarray([]) is float64; an empty list is still a valid
            # empty label vector.
            return array.astype(np.int64)
        raise TypeError(f"{name} must hold integers, got {describe(array)}")
    return array


def int32_copy(values: Any, name: str) -> npt.NDArray[np.int32]:
    array = int_array(values, name)
    bad = first_outside_int32(array)
    if bad is not None:
        raise ValueError(f"{name} holds {bad}, outside the 32-bit label range")
    # Always a fresh buffer: the native code writes into what it is given,
    # and the caller's array must come back untouched.
    return np.array(array, dtype=np.int32, order="C", copy=True)


def check_length(name: str, length: int, n: int | None, per: str) -> None:
    if n is not None and length != n:
        raise ValueError(f"{name} must have one entry per {per} ({n}), got shape ({length},)")


def check_node_count(n: Any) -> int | None:
    if n is None:
        return None
    count = index(n, "n")
    if not 0 <= count <= INT32.max:
        raise ValueError(f"n must lie in 0..{INT32.max}, got {count}")
    return count


def check_row_lengths(indptr: Any, weight_indptr: Any) -> None:
    """A weight row per neighbour row, each as long as its neighbour row."""
    if not np.array_equal(indptr, weight_indptr):
        node = int(np.flatnonzero(np.diff(indptr) != np.diff(weight_indptr))[0])
        have = int(weight_indptr[node + 1] - weight_indptr[node])
        want = int(indptr[node + 1] - indptr[node])
        raise ValueError(f"weights must have rows as long as graph's: row {node} holds "
                         f"{have} weights for {want} neighbours")


def raise_if_outside(indptr: Any, indices: Any, n: int, source: str = "") -> None:
    """The row-by-row functions' error for the first neighbour outside 0..n-1;
    `source` says where n came from when the caller did not give it."""
    stored = np.asarray(indices)[: int(indptr[-1])]
    outside = np.flatnonzero((stored < 0) | (stored >= n))
    if outside.size:
        at = int(outside[0])
        node = int(np.searchsorted(indptr, at, side="right")) - 1
        raise ValueError(f"neighbour row of node {node} holds {stored[at]} at position "
                         f"{at - int(indptr[node])}, outside 0..{n - 1}{source}")


def refuse_rows_for_changed(name: str) -> None:
    raise ValueError(
        f"{name} holds duplicate or unsorted entries, which are summed and sorted, "
        "so weights given as rows cannot follow them: pass weights as a sparse "
        "matrix instead"
    )


def checked_weights(values: Any, name: str, nnz: int) -> npt.NDArray[Any]:
    """Edge weights as the kernel takes them: float32 kept (so the labels are
    those of the float32 row functions), anything else real as float64, at
    full precision.  Distances, so NaN and negative values are refused, as
    scikit-learn refuses them in a precomputed distance matrix."""
    data = np.asarray(values)[:nnz]
    if data.dtype.kind == "c":
        raise ValueError(f"{name} must hold real weights, got complex values ({data.dtype})")
    if data.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real weights, got {describe(data)}")
    if data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float64)
    # One pass, with no array of comparisons: the least weight is NaN if
    # any is, and negative if any is.
    if data.size and not data.min() >= 0:
        bad = data[~(data >= 0)][0]
        raise ValueError(f"{name} must hold non-negative weights (distances), got {bad}")
    return data


def check_options(max_iterations: Any, tolerance: Any) -> tuple[int, float]:
    max_iterations = index(max_iterations, "max_iterations")
    if max_iterations < 0:
        raise ValueError(f"max_iterations must be 0 or more, got {max_iterations}")
    if max_iterations > MAX_SWEEPS:
        raise ValueError(f"max_iterations must be at most 2**64 - 1, got {max_iterations}")
    try:
        tolerance = float(tolerance)
    except (TypeError, ValueError):
        raise TypeError(f"tolerance must be a real number, got {describe(tolerance)}") from None
    if not tolerance >= 0:
        raise ValueError(f"tolerance must be 0 or more, got {tolerance}")
    return max_iterations, tolerance


def raise_outside_edges(edges: Any, n: int, source: str = "") -> None:
    """The error for the first edge end outside 0..n-1; `source` says where
    n came from when the caller did not give it."""
    outside = (edges < 0) | (edges >= n)
    if outside.any():
        bad = edges[outside][0]
        raise ValueError(f"graph holds the node index {bad}, outside 0..{n - 1}{source}")


def count_from_labelled(labelled: Any) -> int | None:
    """The node count a mask or an AlgorithmInput gives, if `labelled` is one."""
    if labelled is None:
        return None
    if all(hasattr(labelled, a) for a in ("n", "labeled_indices", "labeled_count")):
        return check_node_count(labelled.n)
    array = np.asarray(labelled)
    if array.dtype == np.bool_ and array.ndim == 1:
        return check_node_count(array.size)
    return None

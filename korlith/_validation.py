"""Checks and conversions that more than one of korlith's modules uses.

Every public function of korlith refuses bad input with an exception that
names the argument and the value it got.  The pieces that several front
modules share (:mod:`korlith.api`, :mod:`korlith.estimators`,
:mod:`korlith.distributed`) live here, so each message is worded in one
place.  Importing this module costs NumPy and nothing else; scikit-learn is
imported only by :func:`distance_metric`.
"""

from __future__ import annotations

import operator
from typing import Any

import numpy as np

__all__ = [
    "INT32",
    "describe",
    "distance_metric",
    "first_outside_int32",
    "index",
    "integral_array",
    "refine_options",
    "thread_count",
]

INT32 = np.iinfo(np.int32)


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
    None is 1, a negative count leaves ``-n_jobs - 1`` of the machine's
    processors idle (-1 takes them all), 0 is refused."""
    if n_jobs is None:
        return 1
    count = index(n_jobs, name)
    if count == 0:
        raise ValueError(f"{name} must not be 0: give a thread count, or -1 for every processor")
    if count > 0:
        return count
    import os

    cpus = os.process_cpu_count() or 1
    return max(cpus + 1 + count, 1)


def first_outside_int32(values: Any) -> Any:
    """The first entry of the integer array `values` outside the 32-bit range,
    or None when every entry fits."""
    if values.size and (values.min() < INT32.min or values.max() > INT32.max):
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

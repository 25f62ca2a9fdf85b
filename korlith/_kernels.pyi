from typing import Literal, overload

import numpy as np
import numpy.typing as npt

_Ids = npt.NDArray[np.int32] | npt.NDArray[np.int64]

def edge_components(edges: _Ids, n: int, n_jobs: int | None = 1) -> npt.NDArray[np.int64]: ...
def csr_components(
    indptr: _Ids,
    indices: _Ids,
    labelled: npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | None = None,
) -> tuple[
    npt.NDArray[np.int32],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.bool_],
]: ...
def csr_weak_components(
    indptr: _Ids,
    indices: _Ids,
    labelled: npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | None = None,
    n_jobs: int | None = 1,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.bool_]]: ...
def csr_propagate(
    indptr: _Ids,
    indices: _Ids,
    weights: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    labels: npt.NDArray[np.int32],
    max_iterations: int = 50000,
    tolerance: float = 1e-3,
) -> tuple[int, bool]: ...
def contract_edges(edges: _Ids, n_jobs: int | None = 1) -> npt.NDArray[np.int64]: ...

def nearest_first(
    indptr: _Ids,
    indices: _Ids,
    weights: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    sources: _Ids,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def csr_walk_step(
    indptr: _Ids,
    indices: _Ids,
    shares: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    mass: npt.NDArray[np.float32],
    seeded: npt.NDArray[np.bool_] | npt.NDArray[np.uint8],
    out: npt.NDArray[np.float32],
    n_jobs: int | None = 1,
    keep_empty: bool = False,
    live: npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | None = None,
    live_out: npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | None = None,
) -> None: ...
def float32_copy(
    values: npt.NDArray[np.float64], n_jobs: int | None = 1
) -> npt.NDArray[np.float32]: ...
def csr_walk_totals(
    mass: npt.NDArray[np.float32],
    seeded: npt.NDArray[np.bool_] | npt.NDArray[np.uint8],
    order: _Ids | None = None,
) -> npt.NDArray[np.float64]: ...
def csr_walk_settle(
    mass: npt.NDArray[np.float32],
    seeded: npt.NDArray[np.bool_] | npt.NDArray[np.uint8],
    labels: npt.NDArray[np.int32],
    scale: npt.NDArray[np.float32] | None,
    n_jobs: int | None = 1,
) -> None: ...
def csr_walk_result(
    out: npt.NDArray[np.float32],
    seeded: npt.NDArray[np.bool_] | npt.NDArray[np.uint8],
    labels: npt.NDArray[np.int32],
    n_jobs: int | None = 1,
    order: _Ids | None = None,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]: ...
def label_means(
    points: npt.NDArray[np.float64], labels: npt.NDArray[np.int32]
) -> tuple[
    npt.NDArray[np.int32],
    npt.NDArray[np.int64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]: ...
def _set_thresholds(
    edges_per_thread: int | None = None,
    nodes_per_thread: int | None = None,
    edges_between_checks: int | None = None,
) -> tuple[int, int, int]: ...
@overload
def knn_graph(
    points: npt.NDArray[np.float32],
    k: int,
    n_jobs: int | None = 1,
    seed: int = 0,
    reordered: Literal[False] = False,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
@overload
def knn_graph(
    points: npt.NDArray[np.float32],
    k: int,
    n_jobs: int | None = 1,
    seed: int = 0,
    *,
    reordered: Literal[True],
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.int32]]: ...
def knn_search(
    points: npt.NDArray[np.float32],
    indptr: _Ids,
    indices: _Ids,
    queries: npt.NDArray[np.float32],
    k: int,
    breadth: int = 64,
    n_jobs: int | None = 1,
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
def symmetric_rows(
    indices: npt.NDArray[np.int32],
    distances: npt.NDArray[np.float32],
    n_jobs: int | None = 1,
    key: _Ids | None = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...

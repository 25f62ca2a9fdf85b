"""Typed use of korlith's extension modules and API, checked by mypy --strict."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import korlith
from korlith.algorithms.src.densegrp.binaries.cluster_refine import cluster_refine
from korlith.algorithms.src.linkgraph.binaries.graph_components import (
    find_connected_components,
)
from korlith.algorithms.src.linkgraph.binaries.graph_propagate import (
    weighted_label_propagation,
)
from korlith.api import Components, connected_components, propagate_labels, refine_clusters
from korlith.graphs import AlgorithmInput, GraphWrapper


class Chain:
    """A graph object of the user's own: node i links to i - 1 and i + 1."""

    def __init__(self, n: int) -> None:
        self.n = n

    def to_numpy(self, node: int) -> npt.NDArray[np.int64]:
        ends = [v for v in (node - 1, node + 1) if 0 <= v < self.n]
        return np.array(ends, dtype=np.int64)


class UnitWeights:
    """Weight 1.0 on every edge of a graph object."""

    def __init__(self, graph: Chain) -> None:
        self.graph = graph

    def to_numpy(self, node: int) -> npt.NDArray[np.float32]:
        return np.ones(len(self.graph.to_numpy(node)), dtype=np.float32)


class Inputs:
    """An input record with read-only attributes."""

    @property
    def n(self) -> int:
        return 4

    @property
    def labeled_indices(self) -> npt.NDArray[np.int64] | None:
        return np.array([0], dtype=np.int64)

    @property
    def labeled_count(self) -> int:
        return 1


def components_of_a_chain() -> list[list[int]]:
    found, flags = find_connected_components(Inputs(), Chain(4))
    per_node: npt.NDArray[np.uint8] = flags
    assert per_node.dtype == np.uint8
    nodes: list[list[int]] = [members for members, is_labeled in found if is_labeled == 1]
    plain, _ = find_connected_components(
        AlgorithmInput(3, None), GraphWrapper.from_rows([[], [], []], np.int64)
    )
    return nodes + [members for members, _ in plain]


def propagate_on_a_chain() -> npt.NDArray[np.int32]:
    labels = np.array([3, -1, -1, -1], dtype=np.int32)
    chain = Chain(4)
    result = weighted_label_propagation(chain, UnitWeights(chain), labels)
    return weighted_label_propagation(
        chain, UnitWeights(chain), result, max_iterations=10, tolerance=0
    )


def refine(points: npt.NDArray[np.float64]) -> npt.NDArray[np.int32]:
    labels = np.zeros(len(points), dtype=np.int32)
    first = cluster_refine(points, labels)
    return cluster_refine(points, first, metric="minkowski", p=1, threshold=0)


def friendly() -> tuple[Components, npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    graph = GraphWrapper.from_rows([[1], [0]], np.int64)
    found = korlith.connected_components(graph, [0])
    also: Components = connected_components(graph, np.array([True, False]))
    assert found.members == also.members
    first: int = found.members[0][0]
    spread = propagate_labels(graph, [first, -1], max_iterations=5)
    points = np.array([[0.0, 0.0], [1.0, 1.0]])
    return found, spread, refine_clusters(points, [0, -1], threshold=0)

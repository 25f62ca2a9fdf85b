"""What the demo's steps report: their rows of the table, and the labellings the figure draws.

The steps (:mod:`~korlith.demo.stages`) make these; the table
(:mod:`~korlith.demo.tables`) and the figure (:mod:`~korlith.demo.figure`)
read them, so neither needs the steps themselves.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

if TYPE_CHECKING:
    from pathlib import Path

    import numpy as np
    import numpy.typing as npt


class Row(NamedTuple):
    """One row of a step in the table."""

    figure: str
    value: str
    #: The time of this row's call, for a step that times more than one.
    seconds: float | None = None


@dataclass
class Stage:
    """One step of the demo: its rows of the table, its time, or why it could not run.

    ``figures`` holds the step's headline numbers by name, for callers that
    want them as numbers rather than as the table's text.
    """

    name: str
    rows: list[Row] = field(default_factory=list)
    seconds: float | None = None
    missing: str | None = None
    figures: dict[str, float] = field(default_factory=dict)

    def add(self, figure: str, value: str, seconds: float | None = None) -> None:
        self.rows.append(Row(figure, value, seconds))


@dataclass
class Report:
    n_images: int
    n_edges: int
    k: int
    n_labelled: int
    seed: int
    stages: list[Stage]
    figure_path: Path | None = None

    @property
    def figures(self) -> dict[str, float]:
        """Every step's headline numbers in one mapping."""
        return {name: value for stage in self.stages for name, value in stage.figures.items()}

    def stage(self, name: str) -> Stage:
        return next(stage for stage in self.stages if stage.name == name)

    @property
    def missing(self) -> list[str]:
        """The steps that could not run."""
        return [stage.name for stage in self.stages if stage.missing is not None]


@dataclass
class Drawn:
    """What the figure draws: labellings of the images, placed on the t-SNE map.

    A labelling that a missing native module would have made is None, and
    its panel says why instead.
    """

    #: The t-SNE map, one 2-D point per image.
    embedding: npt.NDArray[np.float64]
    #: The true digits.
    y: npt.NDArray[Any]
    #: Indices of the images whose label was kept.
    known: npt.NDArray[np.intp]
    #: HDBSCAN's clusters, ranked smallest first; -1 is noise.
    clusters: npt.NDArray[np.int32]
    #: The threshold of the merging run of cluster_refine.
    threshold: int
    propagated: npt.NDArray[np.int32] | None = None
    refined: npt.NDArray[np.int32] | None = None
    merged: npt.NDArray[np.int32] | None = None

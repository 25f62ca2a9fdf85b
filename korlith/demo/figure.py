"""The demo's figure: four panels of labellings over the t-SNE map of the images."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from pathlib import Path

    from korlith.demo.report import Drawn, Report

FIGURE_NAME = "korlith-demo.png"


def _scatter_labels(ax: Any, embedding: Any, labels: Any, palette: Any, size: float,
                    unlabelled: str = "noise") -> None:
    import numpy as np

    noise = labels == -1
    if noise.any():
        ax.scatter(embedding[noise, 0], embedding[noise, 1], s=size, c="0.75",
                   marker="x", linewidths=0.6, label=unlabelled)
    shown = ~noise
    colours = palette(np.mod(labels[shown], palette.N))
    ax.scatter(embedding[shown, 0], embedding[shown, 1], s=size, c=colours, linewidths=0)


def _missing_panel(ax: Any, what: str, why: str | None) -> None:
    ax.text(0.5, 0.5, f"{what}\nnot available\n\n{why}", ha="center", va="center",
            wrap=True, transform=ax.transAxes, fontsize=10, color="firebrick")


def save_figure(report: Report, drawn: Drawn, path: Path) -> None:
    """Four panels over the t-SNE map: true digits, propagated labels, the
    HDBSCAN clustering and its refinement."""
    import numpy as np
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figures = report.figures
    embedding, y = drawn.embedding, drawn.y
    digits, clusters = colormaps["tab10"], colormaps["tab20"]
    size = 7.0

    # No pyplot: the figure is drawn off-screen without touching the
    # caller's matplotlib backend.
    fig = Figure(figsize=(11, 10), dpi=100, layout="constrained")
    canvas = FigureCanvasAgg(fig)
    axes = fig.subplots(2, 2)
    for ax in axes.flat:
        ax.set_xticks([])
        ax.set_yticks([])

    ax = axes[0, 0]
    _scatter_labels(ax, embedding, y, digits, size)
    for digit in np.unique(y):
        cx, cy = np.median(embedding[y == digit], axis=0)
        ax.text(cx, cy, str(digit), fontsize=15, weight="bold", ha="center", va="center",
                color="black", bbox={"boxstyle": "circle,pad=0.15", "fc": "white",
                                     "ec": digits(digit % 10), "alpha": 0.85})
    ax.set_title(f"True digits ({report.n_images} images, t-SNE map)")

    ax = axes[0, 1]
    if drawn.propagated is not None:
        labels = drawn.propagated
        _scatter_labels(ax, embedding, labels, digits, size, unlabelled="no label reached")
        known = drawn.known
        ax.scatter(embedding[known, 0], embedding[known, 1], s=28, c=digits(y[known] % 10),
                   edgecolors="black", linewidths=0.8, label="labelled")
        wrong = (labels != y) & (labels != -1)
        ax.scatter(embedding[wrong, 0], embedding[wrong, 1], s=16, c="black", marker="x",
                   linewidths=0.8, label="wrong")
        ax.legend(loc="lower right", fontsize=8, framealpha=0.85)
        ax.set_title(f"Propagated nearest first from {report.n_labelled} labels: "
                     f"{100 * figures['propagation_accuracy']:.1f}% right")
    else:
        _missing_panel(ax, "weighted_label_propagation",
                       report.stage("weighted_label_propagation").missing)
        ax.set_title("weighted_label_propagation")

    ax = axes[1, 0]
    _scatter_labels(ax, embedding, drawn.clusters, clusters, size)
    ax.set_title(f"HDBSCAN: {figures['clusters']:.0f} clusters, "
                 f"{100 * figures['noise_before']:.1f}% noise, ARI {figures['ari_before']:.3f}")
    if (drawn.clusters == -1).any():
        ax.legend(loc="lower right", fontsize=8, framealpha=0.85)

    # The merging run shows both of cluster_refine's steps at once: the small
    # clusters folded into their neighbours and the noise absorbed.
    ax = axes[1, 1]
    if drawn.merged is not None:
        merged = drawn.merged
        _scatter_labels(ax, embedding, merged, clusters, size)
        was_noise = drawn.clusters == -1
        ax.scatter(embedding[was_noise, 0], embedding[was_noise, 1], s=22,
                   c=clusters(np.mod(merged[was_noise], clusters.N)), edgecolors="black",
                   linewidths=0.8, label="was noise")
        if was_noise.any():
            ax.legend(loc="lower right", fontsize=8, framealpha=0.85)
        ax.set_title(f"cluster_refine(threshold={drawn.threshold}): "
                     f"{figures['clusters_merged']:.0f} clusters, "
                     f"{100 * figures['noise_merged']:.1f}% noise, "
                     f"ARI {figures['ari_merged']:.3f}")
    else:
        _missing_panel(ax, "cluster_refine", report.stage("cluster_refine").missing)
        ax.set_title("cluster_refine")

    fig.suptitle("korlith on scikit-learn's handwritten digits", fontsize=14)
    canvas.draw()
    # A flat-coloured plot loses nothing visible in a 256-colour palette, and
    # the file shrinks to about a third of the full-colour PNG.
    from PIL import Image

    image = Image.fromarray(np.asarray(canvas.buffer_rgba())).convert("RGB")
    image.quantize(colors=256).save(path, format="PNG", optimize=True)

"""``python -m korlith demo``: the native modules on a real data set.

Works on scikit-learn's handwritten digits (1,797 images of 8x8 pixels that
ship inside scikit-learn; nothing is downloaded):

1. links every image to its k nearest neighbours, with the Euclidean
   distances as edge weights, through the stand-ins of ``korlith.graphs``;
2. hides all labels but a small share and asks ``find_connected_components``
   how the graph splits and which parts hold a label;
3. spreads the known labels with ``weighted_label_propagation`` and scores
   it, beside scikit-learn's ``LabelSpreading(kernel='knn')`` on the same
   graph size and labels;
4. clusters a t-SNE map of the images with HDBSCAN and tidies the result with
   ``cluster_refine``: noise absorbed, and in a second run the small clusters
   merged into their neighbours;
5. prints the figures as a table and draws one PNG of the four labellings.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    import numpy as np
    import numpy.typing as npt

    from korlith.graphs import GraphWrapper

FIGURE_NAME = "korlith-demo.png"

#: HDBSCAN settings for the 2-D map: fine enough that some digits split into
#: several small clusters, which is what the merging run then repairs.
MIN_CLUSTER_SIZE = 15
MIN_SAMPLES = 5
#: Clusters smaller than this share of all images count as small: a third of
#: an average digit's share, so a cluster that small is a fragment of one.
SMALL_CLUSTER_SHARE = 1 / 30
#: t-SNE's sweep count: 500 already settles the digits map, at half the cost
#: of scikit-learn's default.
TSNE_ITERATIONS = 500


class _Parser(argparse.ArgumentParser):
    # argparse exits with 2 on bad input; this command exits with 1.
    def error(self, message: str) -> Any:
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must lie strictly between 0 and 1, got {text}")
    return value


def _seed(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"must lie in [0, 2**32), got {value}")
    return value


def build_parser(prog: str = "python -m korlith demo") -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description="Run korlith's native modules on scikit-learn's handwritten digits "
        "and compare them with scikit-learn; prints a table and writes one PNG figure.",
    )
    parser.add_argument("--labelled", type=_fraction, default=0.05, metavar="FRACTION",
                        help="share of the images whose label is known (default: 0.05)")
    parser.add_argument("--k", type=_positive_int, default=10,
                        help="neighbours per image in the k-NN graph (default: 10)")
    parser.add_argument("--out", type=Path, default=Path("demo-output"), metavar="DIR",
                        help="folder the figure is written to, made if missing "
                        "(default: demo-output)")
    parser.add_argument("--seed", type=_seed, default=0,
                        help="seed for the choice of labelled images (default: 0)")
    return parser


# ----------------------------------------------------------------- results


@dataclass
class Stage:
    """One step of the demo: its rows of the table, its time, or why it could not run.

    ``figures`` holds the step's headline numbers by name, for callers that
    want them as numbers rather than as the table's text.
    """

    name: str
    rows: list[tuple[str, str]] = field(default_factory=list)
    seconds: float | None = None
    missing: str | None = None
    figures: dict[str, float] = field(default_factory=dict)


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


def _timed(func: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    value = func()
    return value, time.perf_counter() - start


def _native(stage: Stage, module: str, name: str) -> Callable[..., Any] | None:
    """The native function `name` of ``korlith.algorithms.src.<module>``.

    A module that is missing or failed to build is reported in the stage
    (and the function is None), not fatal: the rest of the demo still says
    something.  Anything else is a real fault and propagates.
    """
    qualified = f"korlith.algorithms.src.{module}"
    try:
        function = getattr(importlib.import_module(qualified), name, None)
        if function is None:
            raise ImportError(f"cannot import name {name!r} from {qualified!r}")
    except ImportError as exc:
        stage.missing = f"{type(exc).__name__}: {exc}"
        return None
    return function


def _share(count: int | float, total: int) -> str:
    return f"{100.0 * count / total:.1f}%" if total else "-"


# --------------------------------------------------------------- computing


@dataclass
class Task:
    """The images, their k-NN graph and the labels the run keeps."""

    X: npt.NDArray[Any]
    y: npt.NDArray[Any]
    k: int
    connections: GraphWrapper
    weights: GraphWrapper
    n_edges: int
    #: Sorted indices of the images whose label is kept.
    known: npt.NDArray[np.intp]
    #: The labels the native functions are given: -1 where hidden.
    given: npt.NDArray[np.int32]
    #: True for the images whose label is hidden, which are the ones scored.
    hidden: npt.NDArray[np.bool_]

    @property
    def n(self) -> int:
        return int(self.X.shape[0])

    @property
    def n_hidden(self) -> int:
        return int(self.hidden.sum())

    def accuracy(self, labels: npt.NDArray[Any]) -> float:
        """Share of the hidden labels that `labels` gets right."""
        import numpy as np

        return float(np.mean(labels[self.hidden] == self.y[self.hidden]))


@dataclass
class Clustering:
    """HDBSCAN's clustering of the t-SNE map, labels ranked smallest cluster first."""

    embedding: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int32]
    count: int
    noise: float
    ari: float


def _relabel_by_size(labels: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Cluster labels renumbered smallest cluster first, noise kept at -1.

    cluster_refine merges clusters by label (those below its threshold), so
    ranking labels by size turns "merge the t smallest clusters" into
    ``threshold=t``.
    """
    import numpy as np

    out = np.full_like(labels, -1)
    ids = np.unique(labels[labels >= 0])
    sizes = np.array([(labels == c).sum() for c in ids], dtype=np.int64)
    for rank, index in enumerate(np.argsort(sizes, kind="stable")):
        out[labels == ids[index]] = rank
    return out


def _embed(X: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    import numpy as np
    from sklearn.manifold import TSNE

    params = inspect.signature(TSNE).parameters
    sweeps = "max_iter" if "max_iter" in params else "n_iter"  # renamed in scikit-learn 1.5
    perplexity = min(30.0, (X.shape[0] - 1) / 3.0)
    # One fixed map for every --seed, so that runs differ only in which
    # images are labelled.
    tsne = TSNE(n_components=2, init="pca", perplexity=perplexity, random_state=0,
                **{sweeps: TSNE_ITERATIONS})
    return np.ascontiguousarray(tsne.fit_transform(X), dtype=np.float64)


def _graph_stage(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int
) -> tuple[Stage, Task]:
    import numpy as np

    from korlith.graphs import knn_graph

    n = X.shape[0]
    (connections, weights), seconds = _timed(lambda: knn_graph(X, k))
    n_edges = sum(len(connections.to_numpy(i)) for i in range(n)) // 2

    rng = np.random.default_rng(seed)
    known = np.sort(rng.choice(n, size=int(round(labelled * n)), replace=False))
    hidden = np.ones(n, dtype=bool)
    hidden[known] = False
    given = np.full(n, -1, dtype=np.int32)
    given[known] = y[known]

    stage = Stage("k-NN graph (knn_graph)", seconds=seconds)
    stage.rows.append((f"undirected edges, k={k}", f"{n_edges:,}"))
    task = Task(X, y, k, connections, weights, n_edges, known, given, hidden)
    return stage, task


def _components_stage(task: Task) -> Stage:
    import numpy as np

    from korlith.graphs import AlgorithmInput

    stage = Stage("find_connected_components")
    find = _native(stage, "linkgraph.binaries.graph_components", "find_connected_components")
    if find is None:
        return stage
    (components, reached), stage.seconds = _timed(
        lambda: find(AlgorithmInput(task.n, task.known), task.connections)
    )
    with_label = sum(1 for _nodes, flag in components if flag)
    stage.figures.update(components=len(components), components_labelled=with_label)
    stage.rows += [
        ("components", f"{len(components)}"),
        ("components holding a labelled image", f"{with_label}"),
        ("images in such a component", _share(int(np.count_nonzero(reached)), task.n)),
    ]
    return stage


def _propagation_stage(task: Task) -> tuple[Stage, npt.NDArray[np.int32] | None]:
    import numpy as np

    stage = Stage("weighted_label_propagation")
    propagate = _native(stage, "linkgraph.binaries.graph_propagate", "weighted_label_propagation")
    if propagate is None:
        return stage, None
    labels = task.given.copy()
    _, stage.seconds = _timed(lambda: propagate(task.connections, task.weights, labels))
    accuracy = task.accuracy(labels)
    left = int(np.count_nonzero(labels[task.hidden] == -1))
    stage.figures["propagation_accuracy"] = accuracy
    stage.rows += [
        (f"accuracy on the {task.n_hidden} unlabelled images", f"{100 * accuracy:.1f}%"),
        ("unlabelled images no label reached", f"{left}"),
    ]
    return stage, labels


def _spreading_stage(task: Task) -> Stage:
    from sklearn.semi_supervised import LabelSpreading

    stage = Stage("LabelSpreading(kernel='knn')")
    with warnings.catch_warnings():
        # Its fixed sweep limit is part of the comparison, not news.
        warnings.simplefilter("ignore")
        model, stage.seconds = _timed(
            lambda: LabelSpreading(kernel="knn", n_neighbors=task.k).fit(task.X, task.given)
        )
    accuracy = task.accuracy(model.transduction_)
    stage.figures["spreading_accuracy"] = accuracy
    stage.rows.append(
        (f"accuracy on the {task.n_hidden} unlabelled images", f"{100 * accuracy:.1f}%")
    )
    return stage


def _density_stage(task: Task) -> tuple[Stage, Clustering]:
    import numpy as np
    from sklearn.cluster import HDBSCAN
    from sklearn.metrics import adjusted_rand_score

    embedding, embed_time = _timed(lambda: _embed(task.X))
    clusters, cluster_time = _timed(
        lambda: HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_SAMPLES)
        .fit_predict(embedding)
    )
    clusters = _relabel_by_size(clusters).astype(np.int32)
    clustering = Clustering(
        embedding,
        clusters,
        count=int(clusters.max()) + 1 if clusters.size else 0,
        noise=float(np.mean(clusters == -1)),
        ari=float(adjusted_rand_score(task.y, clusters)),
    )
    stage = Stage("t-SNE 2-D map + HDBSCAN", seconds=embed_time + cluster_time)
    stage.figures.update(clusters=clustering.count, noise_before=clustering.noise,
                         ari_before=clustering.ari)
    stage.rows += [
        ("clusters", f"{clustering.count}"),
        ("noise share", f"{100 * clustering.noise:.1f}%"),
        ("adjusted Rand index vs digits", f"{clustering.ari:.3f}"),
    ]
    return stage, clustering


def _refine_stage(task: Task, clustering: Clustering) -> tuple[Stage, npt.NDArray[np.int32] | None]:
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    stage = Stage("cluster_refine")
    refine = _native(stage, "densegrp.binaries.cluster_refine", "cluster_refine")
    if refine is None:
        return stage, None
    refined, stage.seconds = _timed(lambda: refine(clustering.embedding, clustering.labels))
    refined = np.asarray(refined)
    noise = float(np.mean(refined == -1))
    ari = float(adjusted_rand_score(task.y, refined))
    stage.figures.update(noise_after=noise, ari_after=ari)
    stage.rows += [
        ("noise share before -> after", f"{100 * clustering.noise:.1f}% -> {100 * noise:.1f}%"),
        ("adjusted Rand index before -> after", f"{clustering.ari:.3f} -> {ari:.3f}"),
    ]
    return stage, refined


def _merge_stage(
    task: Task, clustering: Clustering
) -> tuple[Stage, npt.NDArray[np.int32] | None, int]:
    """cluster_refine with the small clusters merged; also returns the threshold."""
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    labels = clustering.labels
    sizes = np.bincount(labels[labels >= 0], minlength=clustering.count)
    small_size = max(2, int(round(SMALL_CLUSTER_SHARE * task.n)))
    # Labels run smallest first, so the small clusters are exactly 0..t-1.
    threshold = int(np.count_nonzero(sizes < small_size))

    stage = Stage(f"cluster_refine threshold={threshold}")
    refine = _native(stage, "densegrp.binaries.cluster_refine", "cluster_refine")
    if refine is None:
        return stage, None, threshold
    merged, stage.seconds = _timed(
        lambda: refine(clustering.embedding, labels, threshold=threshold)
    )
    merged = np.asarray(merged)
    kept = np.unique(merged[merged >= 0]).size
    noise = float(np.mean(merged == -1))
    ari = float(adjusted_rand_score(task.y, merged))
    stage.figures.update(clusters_merged=kept, ari_merged=ari, noise_merged=noise)
    stage.rows += [
        (f"clusters, those under {small_size} images merged", f"{clustering.count} -> {kept}"),
        ("noise share before -> after", f"{100 * clustering.noise:.1f}% -> {100 * noise:.1f}%"),
        ("adjusted Rand index before -> after", f"{clustering.ari:.3f} -> {ari:.3f}"),
    ]
    return stage, merged, threshold


def run(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int
) -> tuple[Report, Drawn]:
    """Compute every figure; returns the report and what the figure draws."""
    from threadpoolctl import threadpool_limits

    # Threaded BLAS and OpenMP sum in an order that depends on the thread
    # count, which moves ties among the digits' many equal distances (and so
    # the graph) and t-SNE's map.  One thread makes every figure the same on
    # every machine, and on a busy one it is no slower.
    with threadpool_limits(limits=1):
        return _compute(X, y, k=k, labelled=labelled, seed=seed)


def _compute(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int
) -> tuple[Report, Drawn]:
    import numpy as np

    # The steps run, and are listed, in this order; a new step is one more
    # function returning its Stage, called here.
    graph, task = _graph_stage(X, np.asarray(y), k=k, labelled=labelled, seed=seed)
    components = _components_stage(task)
    propagation, propagated = _propagation_stage(task)
    spreading = _spreading_stage(task)
    density, clustering = _density_stage(task)
    refine, refined = _refine_stage(task, clustering)
    merge, merged, threshold = _merge_stage(task, clustering)

    stages = [graph, components, propagation, spreading, density, refine, merge]
    report = Report(task.n, task.n_edges, k, len(task.known), seed, stages)
    drawn = Drawn(clustering.embedding, task.y, task.known, clustering.labels, threshold,
                  propagated=propagated, refined=refined, merged=merged)
    return report, drawn


# ---------------------------------------------------------------- showing


def _seconds(value: float | None) -> str:
    if value is None:
        return ""
    if value < 1e-3:
        return f"{value * 1e6:.0f} us"
    if value < 1.0:
        return f"{value * 1e3:.1f} ms"
    return f"{value:.2f} s"


def render_table(report: Report) -> str:
    """The report as a plain-text table."""
    lines = [
        f"korlith demo: scikit-learn's handwritten digits, {report.n_images} images, "
        f"{report.n_labelled} labelled ({_share(report.n_labelled, report.n_images)}, "
        f"seed {report.seed})",
        "",
    ]
    body: list[tuple[str, str, str, str]] = []
    for stage in report.stages:
        if stage.missing is not None:
            body.append((stage.name, "NOT AVAILABLE", stage.missing, ""))
            continue
        for i, (figure, value) in enumerate(stage.rows):
            body.append((stage.name if i == 0 else "", figure, value,
                         _seconds(stage.seconds) if i == 0 else ""))
    head = ("step", "figure", "value", "time")
    widths = [max(len(row[c]) for row in [head, *body]) for c in range(4)]
    rule = "  ".join("-" * w for w in widths)

    def line(row: Sequence[str]) -> str:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1]),
                 row[2].rjust(widths[2]), row[3].rjust(widths[3])]
        return "  ".join(cells).rstrip()

    lines += [line(head), rule, *(line(row) for row in body)]
    return "\n".join(lines)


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
        ax.set_title(f"weighted_label_propagation from {report.n_labelled} labels: "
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


# -------------------------------------------------------------------- main


def load_data() -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The digits images (as 64-pixel rows) and their true digits."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    return digits.data, digits.target


def checked_data(
    parser: argparse.ArgumentParser,
    args: argparse.Namespace,
    data: tuple[npt.NDArray[Any], npt.NDArray[Any]] | None,
) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The images (the digits unless `data` is given), once `--k` and
    `--labelled` are known to fit their number; else the parser's error."""
    X, y = load_data() if data is None else data
    n = X.shape[0]
    if args.k >= n:
        parser.error(f"--k must be below the number of images ({n}), got {args.k}")
    n_labelled = int(round(args.labelled * n))
    if not 1 <= n_labelled < n:
        parser.error(f"--labelled {args.labelled} labels {n_labelled} of {n} images; "
                     "at least one must be labelled and one not")
    return X, y


def main(argv: Sequence[str] | None = None,
         data: tuple[npt.NDArray[Any], npt.NDArray[Any]] | None = None) -> int:
    """Run the demo; returns the process exit status.

    `data` replaces the digits with other ``(images, classes)``, which keeps
    test runs small.
    """
    parser = build_parser()
    args = parser.parse_args(argv)
    out: Path = args.out
    if out.exists() and not out.is_dir():
        parser.error(f"--out: {str(out)!r} exists and is not a folder")

    X, y = checked_data(parser, args, data)
    report, drawn = run(X, y, k=args.k, labelled=args.labelled, seed=args.seed)
    try:
        out.mkdir(parents=True, exist_ok=True)
        path = out / FIGURE_NAME
        save_figure(report, drawn, path)
    except OSError as exc:
        print(render_table(report))
        print(f"error: cannot write the figure to {str(out)!r}: {exc}", file=sys.stderr)
        return 1
    report.figure_path = path

    print(render_table(report))
    print()
    print(f"figure: {path}")
    missing = [stage.name for stage in report.stages if stage.missing is not None]
    if missing:
        print(f"note: not available in this build: {', '.join(missing)}; "
              "their figures and panels are left out.")
    if data is None:
        from korlith import _demo_peers

        print()
        print(_demo_peers.report())
    return 0


if __name__ == "__main__":
    sys.exit(main())

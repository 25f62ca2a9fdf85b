"""The demo's steps on the images: each computes its figures and its rows of the table.

1. links every image to its k nearest neighbours, with the Euclidean
   distances as edge weights, through the stand-ins of ``korlith.graphs``;
2. hides all labels but a small share and asks ``find_connected_components``
   how the graph splits and which parts hold a label;
3. spreads the known labels by ``weighted_label_propagation``'s rule,
   nearest labelled images first (KNNLabelPropagation on the same graph) and
   with the native function itself in index order, and scores both, beside
   scikit-learn's ``LabelSpreading(kernel='knn')`` on the same graph size
   and labels;
4. clusters a t-SNE map of the images with HDBSCAN and tidies the result with
   ``cluster_refine``: noise absorbed, and in a second run the small clusters
   merged into their neighbours.

Each step is a function of the :class:`Run` so far that returns its
:class:`Stage` (its rows, time and headline figures) and leaves what later
steps or the figure need on the run.  A step shows more by adding rows; a
row may carry a time of its own, for a step that times more than one call.
"""

from __future__ import annotations

import importlib
import inspect
import time
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from korlith.demo.data import Labels, draw_labels, one_thread
from korlith.demo.report import Drawn, Report, Stage
from korlith.demo.tables import share

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    import numpy as np
    import numpy.typing as npt

    from korlith.graphs import GraphWrapper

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


# ----------------------------------------------------------------- the run


@dataclass
class Task:
    """The images, their k-NN graph and the labels the run keeps."""

    X: npt.NDArray[Any]
    y: npt.NDArray[Any]
    k: int
    connections: GraphWrapper
    weights: GraphWrapper
    n_edges: int
    labels: Labels

    @property
    def n(self) -> int:
        return int(self.X.shape[0])

    @property
    def n_hidden(self) -> int:
        return int(self.labels.hidden.sum())

    def accuracy(self, labels: npt.NDArray[Any]) -> float:
        """Share of the hidden labels that `labels` gets right."""
        return self.labels.accuracy(self.y, labels)


@dataclass
class Clustering:
    """HDBSCAN's clustering of the t-SNE map, labels ranked smallest cluster first."""

    embedding: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int32]
    count: int
    noise: float
    ari: float


@dataclass
class Run:
    """The steps run so far, and what they leave for later steps and the figure."""

    task: Task
    stages: list[Stage]
    seed: int
    clustering: Clustering | None = None
    propagated: npt.NDArray[np.int32] | None = None
    refined: npt.NDArray[np.int32] | None = None
    merged: npt.NDArray[np.int32] | None = None
    threshold: int = 0

    @property
    def report(self) -> Report:
        task = self.task
        return Report(task.n, task.n_edges, task.k, len(task.labels.known), self.seed,
                      self.stages)

    @property
    def drawn(self) -> Drawn:
        assert self.clustering is not None, "the clustering step has not run"
        return Drawn(self.clustering.embedding, self.task.y, self.task.labels.known,
                     self.clustering.labels, self.threshold, propagated=self.propagated,
                     refined=self.refined, merged=self.merged)


def timed(func: Callable[[], Any]) -> tuple[Any, float]:
    """What `func` returns, and the seconds it took."""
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
        function: Callable[..., Any] | None = getattr(importlib.import_module(qualified),
                                                      name, None)
        if function is None:
            raise ImportError(f"cannot import name {name!r} from {qualified!r}")
    except ImportError as exc:
        stage.missing = f"{type(exc).__name__}: {exc}"
        return None
    return function


def _refine_function(stage: Stage) -> Callable[..., Any] | None:
    return _native(stage, "densegrp.binaries.cluster_refine", "cluster_refine")


# ------------------------------------------------------------------- steps


def relabel_by_size(labels: npt.NDArray[Any]) -> npt.NDArray[Any]:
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


def _graph(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int
) -> tuple[Stage, Task]:
    """The first step, which every other one builds on."""
    from korlith.graphs import knn_graph

    n = X.shape[0]
    (connections, weights), seconds = timed(lambda: knn_graph(X, k))
    n_edges = sum(len(connections.to_numpy(i)) for i in range(n)) // 2

    stage = Stage("k-NN graph (knn_graph)", seconds=seconds)
    stage.add(f"undirected edges, k={k}", f"{n_edges:,}")
    task = Task(X, y, k, connections, weights, n_edges, draw_labels(y, labelled, seed))
    return stage, task


def components(run: Run) -> Stage:
    import numpy as np

    from korlith.graphs import AlgorithmInput

    task = run.task
    stage = Stage("find_connected_components")
    find = _native(stage, "linkgraph.binaries.graph_components", "find_connected_components")
    if find is None:
        return stage
    (found, reached), stage.seconds = timed(
        lambda: find(AlgorithmInput(task.n, task.labels.known), task.connections)
    )
    with_label = sum(1 for _nodes, flag in found if flag)
    n_reached = int(np.count_nonzero(reached))
    stage.figures.update(components=len(found), components_labelled=with_label,
                         images_reached=n_reached)
    stage.add("components", f"{len(found)}")
    stage.add("components holding a labelled image", f"{with_label}")
    stage.add("images in such a component", share(n_reached, task.n))
    return stage


def _distance_graph(task: Task) -> Any:
    """The demo's graph as a sparse matrix of distances, for ``metric="precomputed"``."""
    import numpy as np
    from scipy.sparse import csr_array

    rows = [task.connections.to_numpy(i) for i in range(task.n)]
    indptr = np.zeros(task.n + 1, dtype=np.int64)
    np.cumsum([row.size for row in rows], out=indptr[1:])
    weights = np.concatenate([task.weights.to_numpy(i) for i in range(task.n)])
    return csr_array((weights, np.concatenate(rows), indptr), shape=(task.n, task.n))


def propagation(run: Run) -> Stage:
    """The labels spread nearest first, and by weighted_label_propagation in index order.

    Nearest first is KNNLabelPropagation's order: the nodes in order of their
    graph distance from the labelled ones, so that every node is reached
    from its nearest labelled ones before an early wrong label can spread.
    It runs on the demo's graph as a precomputed one, each row taken whole,
    so both rows propagate over the very same graph.
    """
    import numpy as np

    from korlith.estimators import KNNLabelPropagation

    task = run.task
    stage = Stage("weighted_label_propagation")
    propagate = _native(stage, "linkgraph.binaries.graph_propagate", "weighted_label_propagation")
    if propagate is None:
        return stage
    graph = _distance_graph(task)
    widest = int(np.diff(graph.indptr).max(initial=1))
    model, nearest_seconds = timed(
        lambda: KNNLabelPropagation(widest, mode="first", metric="precomputed").fit(graph, task.labels.given)
    )
    nearest = np.asarray(model.transduction_, dtype=np.int32)
    by_index = task.labels.given.copy()
    _, index_seconds = timed(lambda: propagate(task.connections, task.weights, by_index))

    accuracy, index_accuracy = task.accuracy(nearest), task.accuracy(by_index)
    left = int(np.count_nonzero(by_index[task.labels.hidden] == -1))
    stage.figures.update(propagation_accuracy=accuracy, index_order_accuracy=index_accuracy)
    hidden = f"accuracy on the {task.n_hidden} unlabelled images"
    stage.add(f"nearest first: {hidden}", f"{100 * accuracy:.1f}%", nearest_seconds)
    stage.add(f"index order: {hidden}", f"{100 * index_accuracy:.1f}%", index_seconds)
    stage.add("unlabelled images no label reached", f"{left}")
    run.propagated = nearest
    return stage


def spreading(run: Run) -> Stage:
    from sklearn.semi_supervised import LabelSpreading

    task = run.task
    stage = Stage("LabelSpreading(kernel='knn')")
    with warnings.catch_warnings():
        # Its fixed sweep limit is part of the comparison, not news.
        warnings.simplefilter("ignore")
        model, stage.seconds = timed(
            lambda: LabelSpreading(kernel="knn", n_neighbors=task.k).fit(task.X,
                                                                         task.labels.given)
        )
    accuracy = task.accuracy(model.transduction_)
    stage.figures["spreading_accuracy"] = accuracy
    stage.add(f"accuracy on the {task.n_hidden} unlabelled images", f"{100 * accuracy:.1f}%")
    return stage


def density(run: Run) -> Stage:
    """t-SNE and HDBSCAN; the refining steps run on the clustering it leaves."""
    import numpy as np
    from sklearn.cluster import HDBSCAN
    from sklearn.metrics import adjusted_rand_score

    task = run.task
    embedding, embed_time = timed(lambda: _embed(task.X))
    clusters, cluster_time = timed(
        lambda: HDBSCAN(min_cluster_size=MIN_CLUSTER_SIZE, min_samples=MIN_SAMPLES)
        .fit_predict(embedding)
    )
    clusters = relabel_by_size(clusters).astype(np.int32)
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
    stage.add("clusters", f"{clustering.count}")
    stage.add("noise share", f"{100 * clustering.noise:.1f}%")
    stage.add("adjusted Rand index vs digits", f"{clustering.ari:.3f}")
    run.clustering = clustering
    return stage


def _threshold(clustering: Clustering, n: int) -> int:
    # Labels run smallest first, so the small clusters are exactly 0..t-1.
    import numpy as np

    labels = clustering.labels
    sizes = np.bincount(labels[labels >= 0], minlength=clustering.count)
    return int(np.count_nonzero(sizes < _small_size(n)))


def _small_size(n: int) -> int:
    return max(2, int(round(SMALL_CLUSTER_SHARE * n)))


def _before_after(stage: Stage, clustering: Clustering, noise: float, ari: float) -> None:
    stage.add("noise share before -> after",
              f"{100 * clustering.noise:.1f}% -> {100 * noise:.1f}%")
    stage.add("adjusted Rand index before -> after", f"{clustering.ari:.3f} -> {ari:.3f}")


def refinement(run: Run) -> Stage:
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    assert run.clustering is not None, "refinement runs after the clustering step"
    clustering = run.clustering
    stage = Stage("cluster_refine")
    refine = _refine_function(stage)
    if refine is None:
        return stage
    refined, stage.seconds = timed(lambda: refine(clustering.embedding, clustering.labels))
    refined = np.asarray(refined)
    noise = float(np.mean(refined == -1))
    ari = float(adjusted_rand_score(run.task.y, refined))
    stage.figures.update(noise_after=noise, ari_after=ari)
    _before_after(stage, clustering, noise, ari)
    run.refined = refined
    return stage


def merging(run: Run) -> Stage:
    """cluster_refine with the small clusters merged into their neighbours."""
    import numpy as np
    from sklearn.metrics import adjusted_rand_score

    assert run.clustering is not None, "merging runs after the clustering step"
    clustering = run.clustering
    # Set before the native module is looked up: the figure names it either way.
    threshold = run.threshold = _threshold(clustering, run.task.n)
    stage = Stage(f"cluster_refine threshold={threshold}")
    refine = _refine_function(stage)
    if refine is None:
        return stage
    merged, stage.seconds = timed(
        lambda: refine(clustering.embedding, clustering.labels, threshold=threshold)
    )
    merged = np.asarray(merged)
    kept = np.unique(merged[merged >= 0]).size
    noise = float(np.mean(merged == -1))
    ari = float(adjusted_rand_score(run.task.y, merged))
    stage.figures.update(clusters_merged=kept, ari_merged=ari, noise_merged=noise)
    stage.add(f"clusters, those under {_small_size(run.task.n)} images merged",
              f"{clustering.count} -> {kept}")
    _before_after(stage, clustering, noise, ari)
    run.merged = merged
    return stage


#: The steps after the graph, in the order they run and are listed.  A new
#: step is one more function of the run returning its Stage, placed here.
STEPS: tuple[Callable[[Run], Stage], ...] = (
    components, propagation, spreading, density, refinement, merging,
)


def compute(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int,
    steps: Sequence[Callable[[Run], Stage]] = STEPS,
) -> Run:
    """Build the graph, then run `steps` in order, on one thread."""
    import numpy as np

    with one_thread():
        graph, task = _graph(X, np.asarray(y), k=k, labelled=labelled, seed=seed)
        run = Run(task, [graph], seed)
        for step in steps:
            run.stages.append(step(run))
    return run


def run(
    X: npt.NDArray[Any], y: npt.NDArray[Any], *, k: int, labelled: float, seed: int
) -> tuple[Report, Drawn]:
    """Compute every figure; returns the report and what the figure draws."""
    done = compute(X, y, k=k, labelled=labelled, seed=seed)
    return done.report, done.drawn

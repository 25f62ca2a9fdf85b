"""The refinement's metric, with its parameters turned into a map of the points."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from korlith._validation import distance_metric

if TYPE_CHECKING:
    import numpy.typing as npt


class MetricSpace:
    """The refinement's metric, with its parameters turned into a map of the points.

    The native refinement takes a metric name and a Minkowski order only.
    The metrics with parameters that it cannot take are a fixed linear map
    followed by a plain metric: "seuclidean" scales each feature by
    ``1 / sqrt(V)``, "mahalanobis" maps by the Cholesky factor of ``VI``,
    a weighted "minkowski" scales by ``w**(1 / p)``.  Points and centroids
    go through the map and then the plain metric.
    """

    def __init__(
        self, metric: str, p: int, metric_params: dict[str, Any] | None, n_features: int
    ) -> None:
        # DistanceMetric takes its vectors and matrices as arrays only.
        params = {
            name: np.asarray(value, dtype=np.float64) if isinstance(value, list | tuple) else value
            for name, value in (metric_params or {}).items()
        }
        self.metric, self.p = metric, p
        self.scale: npt.NDArray[np.float64] | None = None
        self.matrix: npt.NDArray[np.float64] | None = None
        try:
            distance_metric(metric, p, params)
        except (TypeError, ValueError) as error:
            needs = {"seuclidean": "{'V': ...}", "mahalanobis": "{'VI': ...} or {'V': ...}"}
            hint = f"; it needs metric_params={needs[metric]}" if metric in needs else ""
            raise ValueError(
                f"metric={metric!r} with metric_params={metric_params!r} is not usable: "
                f"{error}{hint}"
            ) from None
        if not params:
            self.plain = distance_metric(metric, p)
            return
        if metric == "seuclidean" and set(params) == {"V"}:
            V = self._vector(params["V"], "V", n_features)
            self.scale = 1.0 / np.sqrt(V)
            self.metric, self.p = "euclidean", 2
        elif metric == "mahalanobis" and len(params) == 1 and set(params) <= {"V", "VI"}:
            name, value = next(iter(params.items()))
            M = np.asarray(value, dtype=np.float64)
            if M.shape != (n_features, n_features):
                raise ValueError(
                    f"metric_params[{name!r}] must have shape ({n_features}, {n_features}) "
                    f"for {n_features} features, got {M.shape}"
                )
            try:
                VI = np.linalg.inv(M) if name == "V" else M
                self.matrix = np.linalg.cholesky((VI + VI.T) / 2)
            except np.linalg.LinAlgError:
                raise ValueError(
                    f"metric_params[{name!r}] must be symmetric positive definite"
                ) from None
            self.metric, self.p = "euclidean", 2
        elif metric == "minkowski" and set(params) == {"w"}:
            w = self._vector(params["w"], "w", n_features, positive=False)
            self.scale = w ** (1.0 / p)
        else:
            raise ValueError(
                f"metric_params are taken for 'seuclidean' (V), 'mahalanobis' (V or VI) "
                f"and 'minkowski' (w) only, got metric={metric!r} with "
                f"metric_params={metric_params!r}"
            )
        self.plain = distance_metric(self.metric, self.p)

    @staticmethod
    def _vector(value: Any, name: str, n: int, positive: bool = True) -> npt.NDArray[np.float64]:
        v = np.asarray(value, dtype=np.float64)
        if v.shape != (n,):
            raise ValueError(
                f"metric_params[{name!r}] must hold one value per feature ({n}), got shape "
                f"{v.shape}"
            )
        if (v <= 0).any() if positive else (v < 0).any():
            raise ValueError(
                f"metric_params[{name!r}] must be {'positive' if positive else 'non-negative'}"
            )
        return v

    def map(self, X: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        """The points as the plain metric measures them (dense input)."""
        if self.scale is not None:
            return np.ascontiguousarray(X * self.scale)
        if self.matrix is not None:
            return np.ascontiguousarray(X @ self.matrix)
        return X

    def nearest(
        self, centers: npt.NDArray[np.float64], X: npt.NDArray[np.float64]
    ) -> npt.NDArray[np.int64]:
        """The index of each row's nearest centre; the first of equal distances."""
        exact = np.ones(X.shape[0], dtype=bool)
        found = np.zeros(X.shape[0], dtype=np.int64)
        if self.metric in ("euclidean", "l2") or (self.metric == "minkowski" and self.p == 2):
            # Squared distances through one matrix product, as
            # pairwise_distances_argmin does.  They carry a rounding error,
            # so a row is settled only when a single centre lies within the
            # error bound of its minimum; the rest are measured exactly.
            norms = np.einsum("ij,ij->i", centers, centers)
            squared = X @ (-2.0 * centers.T)
            squared += norms
            found = squared.argmin(axis=1)
            least = squared[np.arange(X.shape[0]), found]
            x_norms = np.einsum("ij,ij->i", X, X)
            bound = (
                4 * (X.shape[1] + 4) * np.finfo(np.float64).eps
                * (np.sqrt(x_norms) + np.sqrt(norms.max())) ** 2
            )
            with np.errstate(invalid="ignore"):
                near = (squared <= (least + 2 * bound)[:, None]).sum(axis=1)
            exact = (near != 1) | ~np.isfinite(bound + least)
        if exact.any():
            dist = np.asarray(self.plain.pairwise(X[exact], centers), dtype=np.float64)
            # argmin's rule: the first of equal distances, infinite ones too;
            # a NaN distance never counts as near.
            found[exact] = np.where(np.isnan(dist), np.inf, dist).argmin(axis=1)
        return found

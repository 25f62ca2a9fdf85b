"""Cluster refinement and connected components on Dask collections.

The functions here take point sets and edge lists that are larger than one
machine holds -- dask arrays read from zarr or HDF5, dask DataFrames read
from Parquet -- and run korlith's steps on them chunk by chunk, on whatever
scheduler is active: a ``distributed.Client`` (a ``LocalCluster`` or a real
cluster) or Dask's threads.  Only small tables (one row per cluster) and a
few counters travel to the calling process.

Label propagation has no counterpart here.  Its sweeps are sequential: a
node keeps the first label it gets and later nodes of a sweep see it, so
sweeps run in parallel would give other labels; and a k-nearest-neighbour
graph is usually one giant component, so splitting it by component gains
nothing either.

Dask is imported when a function is called, not when this package is
imported, and it is an optional dependency: ``pip install
korlith[distributed]``.
"""

from korlith.distributed._components import ComponentArrays, connected_components
from korlith.distributed._refine import refine_clusters

__all__ = ["ComponentArrays", "connected_components", "refine_clusters"]

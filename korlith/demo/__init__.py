"""``python -m korlith demo``: the native modules on a real data set.

Works on scikit-learn's handwritten digits (1,797 images of 8x8 pixels that
ship inside scikit-learn; nothing is downloaded): builds their k-NN graph,
finds its components, spreads a few known labels, clusters a t-SNE map and
refines the clusters, beside scikit-learn's own methods; prints the figures
as a table and draws one PNG of four labellings.  ``--distributed`` runs the
components and refinement steps on Dask as well and compares the two.

The package's modules, each imported only by those listed after it:

- :mod:`~korlith.demo.data`: the bundled data sets, the draw of labelled
  images, the one-thread setting that makes figures repeatable;
- :mod:`~korlith.demo.report`: what the steps report, and the labellings
  the figure draws;
- :mod:`~korlith.demo.tables`: the table renderer, the time format and the
  steps' table;
- :mod:`~korlith.demo.stages`: the steps;
- :mod:`~korlith.demo.figure`: the PNG;
- :mod:`~korlith.demo.peers`: the estimators beside their scikit-learn peers;
- :mod:`~korlith.demo.on_dask`: the Dask run and its comparison;
- :mod:`~korlith.demo.cli`: the command line.

Importing any of them costs the standard library only; NumPy,
scikit-learn, matplotlib and Dask are imported by the functions that use
them.
"""

from korlith.demo.cli import main
from korlith.demo.data import load_data
from korlith.demo.figure import FIGURE_NAME, save_figure
from korlith.demo.stages import run
from korlith.demo.tables import render_table

__all__ = ["FIGURE_NAME", "load_data", "main", "render_table", "run", "save_figure"]

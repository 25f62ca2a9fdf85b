"""Each extension library exports its entry point and nothing else."""

import importlib
import shutil
import subprocess

import pytest

MODULES = {
    "korlith.algorithms.src.densegrp.binaries.cluster_refine": "PyInit_cluster_refine",
    "korlith.algorithms.src.linkgraph.binaries.graph_propagate": "PyInit_graph_propagate",
    "korlith.algorithms.src.linkgraph.binaries.graph_components": "PyInit_graph_components",
}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
@pytest.mark.parametrize("name", sorted(MODULES))
def test_only_the_entry_point_is_exported(name):
    path = importlib.import_module(name).__file__
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == [MODULES[name]]

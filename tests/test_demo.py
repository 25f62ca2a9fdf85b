"""`python -m korlith demo`, run end to end on a slice of the digits."""

import subprocess
import sys

import numpy as np
import pytest

# The demo draws its figure with matplotlib, which `make test` installs
# with the demo's other needs: without it these tests fail here, loudly,
# rather than skip.
import matplotlib  # noqa: F401
from korlith import demo
from korlith.demo import stages, tables

# Enough images for every step to mean something, few enough to stay quick.
SMALL = 400
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def digits():
    X, y = demo.load_data()
    return X[:SMALL], y[:SMALL]


@pytest.fixture(scope="module")
def computed(digits):
    return demo.run(*digits, k=8, labelled=0.1, seed=3)


def test_figures_are_computed_and_sensible(computed, digits):
    report, drawn = computed
    _, y = digits
    figures = report.figures
    assert report.n_images == SMALL and report.n_labelled == 40
    assert all(stage.missing is None for stage in report.stages)
    # Ten classes: chance is about 10%.
    assert figures["propagation_accuracy"] > 0.6
    assert figures["index_order_accuracy"] > 0.6
    assert figures["spreading_accuracy"] > 0.6
    assert figures["components"] >= figures["components_labelled"] >= 1
    assert 0.0 <= figures["noise_before"] < 0.5
    assert figures["noise_after"] == 0.0 and figures["noise_merged"] == 0.0
    assert figures["clusters_merged"] <= figures["clusters"]
    for key in ("ari_before", "ari_after", "ari_merged"):
        assert -1.0 <= figures[key] <= 1.0
    assert figures["ari_before"] > 0.3

    # The labelled images keep their labels; the drawn arrays fit the data.
    known = drawn.known
    np.testing.assert_array_equal(drawn.propagated[known], y[known])
    assert drawn.embedding.shape == (SMALL, 2)
    assert (drawn.refined >= 0).all()


def test_small_clusters_are_ranked_first_for_the_threshold():
    labels = np.array([2, 2, 2, -1, 0, 1, 1, 0, 0, 0])
    ranked = stages.relabel_by_size(labels)
    np.testing.assert_array_equal(ranked, [1, 1, 1, -1, 2, 0, 0, 2, 2, 2])


def test_table_names_every_step(computed):
    table = demo.render_table(computed[0])
    for step in ("find_connected_components", "weighted_label_propagation",
                 "nearest first: accuracy", "index order: accuracy",
                 "LabelSpreading(kernel='knn')", "HDBSCAN", "cluster_refine",
                 "cluster_refine threshold=", "adjusted Rand index", "noise share"):
        assert step in table
    assert "NOT AVAILABLE" not in table


def test_command_writes_the_figure_where_asked(digits, tmp_path, capsys):
    out = tmp_path / "nested" / "figures"
    assert demo.main(["--k", "8", "--labelled", "0.1", "--out", str(out)], data=digits) == 0
    printed = capsys.readouterr().out
    png = out / demo.FIGURE_NAME
    assert png.read_bytes().startswith(PNG_MAGIC)
    assert png.stat().st_size > 20_000
    assert f"figure: {png}" in printed
    assert "weighted_label_propagation" in printed


@pytest.mark.parametrize(
    "module, steps",
    [
        ("linkgraph.binaries.graph_propagate", "weighted_label_propagation"),
        ("linkgraph.binaries.graph_components", "find_connected_components"),
        # Both runs of cluster_refine, and the figure's panel, go.
        ("densegrp.binaries.cluster_refine", "cluster_refine, cluster_refine threshold="),
    ],
)
def test_a_missing_module_is_reported_not_fatal(digits, tmp_path, capsys, monkeypatch,
                                                module, steps):
    # None in sys.modules makes the import fail as a module that was not built.
    name = f"korlith.algorithms.src.{module}"
    monkeypatch.setitem(sys.modules, name, None)
    assert demo.main(["--out", str(tmp_path)], data=digits) == 0
    printed = capsys.readouterr().out
    assert "NOT AVAILABLE" in printed and f"ModuleNotFoundError: import of {name} halted" in printed
    assert f"note: not available in this build: {steps}" in printed
    assert (tmp_path / demo.FIGURE_NAME).read_bytes().startswith(PNG_MAGIC)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--k", "0"], "argument --k: must be at least 1, got 0"),
        (["--k", "ten"], "argument --k: expected an integer, got 'ten'"),
        (["--k", str(SMALL)], f"--k must be below the number of images ({SMALL}), got {SMALL}"),
        (["--labelled", "0"], "argument --labelled: must lie strictly between 0 and 1, got 0"),
        (["--labelled", "1.5"], "must lie strictly between 0 and 1, got 1.5"),
        (["--labelled", "half"], "argument --labelled: expected a number, got 'half'"),
        (["--labelled", "0.0001"], "at least one must be labelled and one not"),
        (["--seed", "-1"], "argument --seed: must lie in [0, 2**32), got -1"),
        (["--seed", "x"], "argument --seed: expected an integer, got 'x'"),
        (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        (["--workers", "3"], "--workers works only with --distributed"),
        (["--scheduler", "tcp://127.0.0.1:1"], "--scheduler works only with --distributed"),
        (["--distributed", "--workers", "0"], "argument --workers: must be at least 1, got 0"),
    ],
)
def test_bad_option_values_exit_with_1(digits, capsys, argv, message):
    with pytest.raises(SystemExit) as exit_info:
        demo.main(argv, data=digits)
    assert exit_info.value.code == 1
    err = capsys.readouterr().err
    assert message in err and err.startswith("usage:")


def test_a_step_may_time_each_of_its_rows():
    # A step that times more than one call shows each time on its own row;
    # otherwise the step's time stands on its first row.
    one = stages.Stage("one", seconds=0.5)
    one.add("a", "1")
    one.add("b", "2")
    two = stages.Stage("two")
    two.add("first order", "90.0%", seconds=2e-3)
    two.add("second order", "91.0%", seconds=3e-4)
    report = stages.Report(10, 20, 3, 1, 0, [one, two])
    assert demo.render_table(report).splitlines()[2:] == [
        "step  figure        value      time",
        "----  ------------  -----  --------",
        "one   a                 1  500.0 ms",
        "      b                 2",
        "two   first order   90.0%    2.0 ms",
        "      second order  91.0%    300 us",
    ]


def test_render_takes_text_columns_by_index_and_a_least_width():
    # The Dask comparison's layout: text first and last, figures between,
    # no rule under the head.
    table = tables.render(("figure", "in memory", "agree"),
                          [("noise", "0.0%", "yes"), ("clusters", "10", "NO")],
                          text_columns=(0, 2), min_width=10, rule=False)
    assert table.splitlines() == [
        "figure       in memory  agree",
        "noise             0.0%  yes",
        "clusters            10  NO",
    ]


def test_out_must_be_a_folder(digits, tmp_path, capsys):
    taken = tmp_path / "file.txt"
    taken.write_text("")
    with pytest.raises(SystemExit) as exit_info:
        demo.main(["--out", str(taken)], data=digits)
    assert exit_info.value.code == 1
    assert "exists and is not a folder" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv, status, stream, text",
    [
        (["demo", "--help"], 0, "stdout", "--labelled FRACTION"),
        (["--help"], 0, "stdout", "python -m korlith demo"),
        ([], 1, "stderr", "expected the command 'demo', got nothing"),
        (["plot"], 1, "stderr", "expected the command 'demo', got 'plot'"),
        (["demo", "--k", "-3"], 1, "stderr", "must be at least 1, got -3"),
    ],
)
def test_module_entry_point(tmp_path, argv, status, stream, text):
    proc = subprocess.run([sys.executable, "-P", "-m", "korlith", *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == status, proc.stderr
    assert text in getattr(proc, stream)
    if argv[:2] == ["demo", "--help"]:
        for option in ("--labelled", "--k", "--out", "--seed"):
            assert option in proc.stdout


@pytest.mark.distributed
def test_the_dask_run_closes_its_own_cluster_quietly(digits, capfd):
    argv = ["--distributed", "--workers", "1", "--k", "8", "--labelled", "0.1"]
    status = demo.main(argv, data=digits)
    out, err = capfd.readouterr()
    assert status == 0, out + err
    assert "(1 workers)" in out and "agrees with the in-memory run" in out
    assert "Traceback" not in err and "Error" not in err, err

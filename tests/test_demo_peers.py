"""The demo's comparison of the estimators with their scikit-learn peers."""

import pytest

from korlith import demo
from korlith.demo import peers, tables


@pytest.fixture(scope="module")
def digits():
    X, y = demo.load_data()
    return X[:300], y[:300]


def test_propagation_rows_score_every_method(digits):
    rows = peers.propagation_rows(
        X=digits[0], y=digits[1], seeds=(0, 1), labelled=0.1, n_neighbors=5
    )
    assert [row[0] for row in rows] == [
        "KNNLabelPropagation(n_neighbors=5)",
        "KNNLabelPropagation(n_neighbors=5, mode='first')",
        "KNNLabelPropagation(n_neighbors=5, mode='first', order='index')",
        "LabelSpreading(kernel='knn', n_neighbors=5)",
        "LabelPropagation(kernel='knn', n_neighbors=5)",
    ]
    for _name, mean, worst, seconds in rows:
        mean, worst = float(mean.rstrip("%")), float(worst.rstrip("%"))
        # Ten classes: chance is about 10%.
        assert 50.0 < worst <= mean <= 100.0
        assert seconds.endswith(("ms", " s"))


def test_propagation_rows_use_the_demos_labelled_images(digits):
    # One seed: the mean is the worst, and it is the accuracy that the
    # estimator reaches on the images the demo's --seed labels.
    X, y = digits
    _walk, nearest, index, *_ = peers.propagation_rows(X=X, y=y, seeds=(3,), labelled=0.1,
                                                n_neighbors=8)
    report, _drawn = demo.run(X, y, k=8, labelled=0.1, seed=3)
    figures = report.figures
    assert nearest[1] == nearest[2] == f"{100 * figures['propagation_accuracy']:.1f}%"
    assert index[1] == index[2] == f"{100 * figures['index_order_accuracy']:.1f}%"


def test_refiner_rows_absorb_the_noise():
    rows = peers.refiner_rows(["iris", "wine"])
    assert [row[1] for row in rows] == ["HDBSCAN()", "ClusterRefiner(HDBSCAN())"] * 2
    assert rows[0][0] == "iris (150 x 4)" and rows[1][0] == ""
    for plain, refined in zip(rows[::2], rows[1::2], strict=True):
        assert plain[2] == refined[2]  # the same clusters
        assert refined[3] == "0.0%"
        assert -1.0 <= float(refined[4]) <= 1.0


def test_an_unknown_data_set_is_named():
    with pytest.raises(ValueError, match="got 'mnist'"):
        peers.refiner_rows(["mnist"])


def test_render_aligns_text_left_and_figures_right():
    table = tables.render(("a", "bb", "n"), [("x", "y", "1"), ("long", "z", "100")],
                          text_columns=2)
    assert table.splitlines() == [
        "a     bb    n",
        "----  --  ---",
        "x     y     1",
        "long  z   100",
    ]

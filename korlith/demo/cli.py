"""The demo's command line: one parser, its checks, and the two runs it starts.

``python -m korlith demo`` runs the steps in memory, prints their table,
writes the figure and, on the digits, sets the estimators beside their
scikit-learn peers; ``--distributed`` runs the steps that have a Dask
counterpart on a cluster too and compares the two.  Bad options print the
usage and a message, and exit with status 1, and so does a run whose
optional dependencies are not installed, before it does any work.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any

from korlith.demo.data import labelled_count, load_data

if TYPE_CHECKING:
    from collections.abc import Sequence

    import numpy.typing as npt


class _Parser(argparse.ArgumentParser):
    # argparse exits with 2 on bad input; this command exits with 1.
    def error(self, message: str) -> Any:
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None


def _positive_int(text: str) -> int:
    value = _integer(text)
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
    value = _integer(text)
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"must lie in [0, 2**32), got {value}")
    return value


#: What each run imports beyond korlith's own dependencies, and the extra
#: of the package that installs it.  Pillow comes with matplotlib, SciPy
#: with scikit-learn; bokeh only adds the dashboard, and the run says so
#: when it is missing.
IN_MEMORY_NEEDS = (("matplotlib", "demo"),)
ON_DASK_NEEDS = (("dask", "distributed"), ("distributed", "distributed"))


def missing_extras(needs: Sequence[tuple[str, str]]) -> str | None:
    """What to tell the user when a module of `needs` cannot be imported,
    or None when every one can.

    The modules are imported, not only looked for, so that an install
    that is there but broken (a dependency of its own missing) is caught
    here too, rather than by a traceback halfway through the run.
    """
    missing: dict[str, str] = {}
    extras: list[str] = []
    for module, extra in needs:
        try:
            importlib.import_module(module)
        except ImportError as exc:
            missing[module] = str(exc)
            if extra not in extras:
                extras.append(extra)
    if not missing:
        return None
    why = "; ".join(f"{module} ({reason})" for module, reason in missing.items())
    return (f"this run needs modules that cannot be imported: {why}.\n"
            f'Install them with: pip install "korlith[{",".join(extras)}]"')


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
    group = parser.add_argument_group("on Dask")
    group.add_argument("--distributed", action="store_true",
                       help="run the components and refinement steps on Dask too")
    group.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="address of a running Dask scheduler (default: start a "
                            "LocalCluster)")
    group.add_argument("--workers", type=_positive_int, default=None, metavar="N",
                       help="worker processes of the LocalCluster (default: 2)")
    return parser


def _parse(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    args = parser.parse_args(argv)
    if not args.distributed:
        for option, value in (("--scheduler", args.scheduler), ("--workers", args.workers)):
            if value is not None:
                parser.error(f"{option} works only with --distributed")
    elif args.workers is None:
        args.workers = 2
    return args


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
    n_labelled = labelled_count(n, args.labelled)
    if not 1 <= n_labelled < n:
        parser.error(f"--labelled {args.labelled} labels {n_labelled} of {n} images; "
                     "at least one must be labelled and one not")
    return X, y


def main(argv: Sequence[str] | None = None,
         data: tuple[npt.NDArray[Any], npt.NDArray[Any]] | None = None) -> int:
    """Run the demo; returns the process exit status.

    `data` replaces the digits with other ``(images, classes)``, which keeps
    test runs small (and leaves out the comparison with the peers, which
    runs on the bundled data sets).
    """
    parser = build_parser()
    args = _parse(parser, argv)
    problem = missing_extras(ON_DASK_NEEDS if args.distributed else IN_MEMORY_NEEDS)
    if problem is not None:
        print(f"{parser.prog}: error: {problem}", file=sys.stderr)
        return 1
    if args.distributed:
        from korlith.demo import on_dask

        return on_dask.main(args, *checked_data(parser, args, data))

    out: Path = args.out
    if out.exists() and not out.is_dir():
        parser.error(f"--out: {str(out)!r} exists and is not a folder")
    X, y = checked_data(parser, args, data)
    return _in_memory(args, X, y, peers=data is None)


def _in_memory(args: argparse.Namespace, X: npt.NDArray[Any], y: npt.NDArray[Any], *,
               peers: bool) -> int:
    from korlith.demo.figure import FIGURE_NAME, save_figure
    from korlith.demo.stages import run
    from korlith.demo.tables import render_table

    report, drawn = run(X, y, k=args.k, labelled=args.labelled, seed=args.seed)
    out: Path = args.out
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
    if report.missing:
        print(f"note: not available in this build: {', '.join(report.missing)}; "
              "their figures and panels are left out.")
    if peers:
        from korlith.demo import peers as beside_peers

        print()
        print(beside_peers.report())
    return 0

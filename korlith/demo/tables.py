"""The demo's plain-text tables: one renderer, the time format, and the steps' table."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Collection, Sequence

    from korlith.demo.report import Report

Row = tuple[str, ...]


def seconds(value: float | None) -> str:
    """A duration as the tables print it; nothing for None."""
    if value is None:
        return ""
    if value < 1e-3:
        return f"{value * 1e6:.0f} us"
    if value < 1.0:
        return f"{value * 1e3:.1f} ms"
    return f"{value:.2f} s"


def share(count: float, total: int) -> str:
    """`count` as a percentage of `total`; a dash when there is nothing to count."""
    return f"{100.0 * count / total:.1f}%" if total else "-"


def render(head: Sequence[str], rows: Sequence[Sequence[str]], *,
           text_columns: int | Collection[int] = 1, min_width: int = 0,
           rule: bool = True) -> str:
    """A plain-text table: text left-aligned, figures right.

    `text_columns` is the number of leading text columns, or the indices of
    the text columns; the others hold figures.  Each column is as wide as
    its widest cell, and at least `min_width`; `rule` draws a line of dashes
    under the head.
    """
    count = len(head)
    text = set(range(text_columns)) if isinstance(text_columns, int) else set(text_columns)
    widths = [max(min_width, *(len(row[c]) for row in [head, *rows])) for c in range(count)]

    def line(row: Sequence[str]) -> str:
        cells = [cell.ljust(w) if c in text else cell.rjust(w)
                 for c, (cell, w) in enumerate(zip(row, widths, strict=True))]
        return "  ".join(cells).rstrip()

    lines = [line(head)]
    if rule:
        lines.append("  ".join("-" * w for w in widths))
    return "\n".join([*lines, *map(line, rows)])


def render_table(report: Report) -> str:
    """The report of the demo's steps as a plain-text table.

    A step's time stands on its first row, unless its rows carry times of
    their own; a step that could not run gets one row saying why.
    """
    body: list[Row] = []
    for stage in report.stages:
        if stage.missing is not None:
            body.append((stage.name, "NOT AVAILABLE", stage.missing, ""))
            continue
        for i, row in enumerate(stage.rows):
            took = row.seconds if row.seconds is not None else stage.seconds if i == 0 else None
            body.append((stage.name if i == 0 else "", row.figure, row.value, seconds(took)))
    title = (f"korlith demo: scikit-learn's handwritten digits, {report.n_images} images, "
             f"{report.n_labelled} labelled ({share(report.n_labelled, report.n_images)}, "
             f"seed {report.seed})")
    return "\n".join([title, "", render(("step", "figure", "value", "time"), body,
                                        text_columns=2)])

"""Command line entry point: ``python -m korlith COMMAND [options]``."""

from __future__ import annotations

import sys
from collections.abc import Sequence

USAGE = ("usage: python -m korlith demo [--labelled FRACTION] [--k K] [--out DIR] [--seed S]\n"
         "       python -m korlith demo --distributed [--scheduler ADDRESS] [--workers N]\n"
         "       python -m korlith demo --help")


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0
    if not argv or argv[0] != "demo":
        print(USAGE, file=sys.stderr)
        got = repr(argv[0]) if argv else "nothing"
        print(f"error: expected the command 'demo', got {got}", file=sys.stderr)
        return 1
    # Imported only once a command is chosen, so that `--help` stays instant.
    from korlith.demo import cli

    return cli.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# The interpreter the project's .venv is made from.
#
#   tools/find-python.sh              print the default Python 3.13 (nothing if none)
#   tools/find-python.sh --check PY   fail, saying why, unless PY is a working 3.13
#
# A bare `python3.13` may be a pyenv shim that exists but refuses to run, so
# it only counts if it actually starts a 3.13; otherwise the newest 3.13.x
# that pyenv has installed is taken.
set -uo pipefail

is_313() {
  "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1
}

if [ "${1-}" = "--check" ]; then
  python="${2-}"
  if [ -z "$python" ]; then
    echo "error: no Python 3.13 found (tried python3.13 on PATH and pyenv's versions/3.13*)." >&2
    echo "       Install one, or run: make PYTHON=/path/to/python3.13" >&2
    exit 1
  fi
  if ! is_313 "$python"; then
    echo "error: PYTHON=$python is not a working Python 3.13 ($("$python" --version 2>&1 | head -1))" >&2
    exit 1
  fi
  exit 0
fi

if is_313 python3.13; then
  command -v python3.13
  exit 0
fi
root="$(pyenv root 2>/dev/null || true)"
[ -n "$root" ] || root="${PYENV_ROOT:-$HOME/.pyenv}"
for p in $(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do
  if is_313 "$p"; then
    echo "$p"
    break
  fi
done
exit 0

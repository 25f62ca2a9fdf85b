#!/usr/bin/env bash
# Builds korlith's sdist and wheel into dist/ the way a user's tools would,
# checks both, and runs the test suite against the wheel installed in a
# fresh venv.
#
#   tools/wheel.sh PYTHON     PYTHON: the Python 3.13 to build and test with
#
# The wheel is built from the sdist, each in an isolated build environment
# (what `pip install korlith-*.tar.gz` does), so a file that the sdist
# leaves out, or a build requirement that pyproject.toml does not name,
# fails here rather than on a user's machine.  Everything but dist/ lives in
# build/wheel and is made anew on every run.
set -euo pipefail

python=${1:?usage: tools/wheel.sh PYTHON}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=build/wheel
pip_quiet=(--disable-pip-version-check -q)

step() { printf '== %s (at %ds)\n' "$*" "$SECONDS"; }

rm -rf "$work" dist
mkdir -p "$work" dist

step "tools: build, twine, auditwheel"
"$python" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install "${pip_quiet[@]}" build twine auditwheel

# The sdist holds what git tracks: uncommitted changes are not in it.
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "note: the work tree has uncommitted changes; the sdist holds the committed files only" >&2
fi

step "sdist, then the wheel from the sdist (isolated builds)"
"$work/tools/bin/python" -m build --outdir dist .
sdists=(dist/korlith-*.tar.gz)
wheels=(dist/korlith-*.whl)
if [ "${#sdists[@]}" -ne 1 ] || [ "${#wheels[@]}" -ne 1 ] \
   || [ ! -e "${sdists[0]}" ] || [ ! -e "${wheels[0]}" ]; then
  echo "error: expected one sdist and one wheel in dist/, got: $(ls dist)" >&2
  exit 1
fi

step "twine check"
"$work/tools/bin/twine" check --strict dist/*

step "auditwheel show"
"$work/tools/bin/auditwheel" show "${wheels[0]}"

step "install the wheel with its test extras into a fresh venv"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install "${pip_quiet[@]}" "${wheels[0]}[test,demo,distributed,ann]"

# -P and the importlib import mode keep the source tree off sys.path, so the
# suite imports the installed package; this says which one it found.
installed=$(cd "$work" && venv/bin/python -P -c 'import korlith; print(korlith.__file__)')
case "$installed" in
  "$root/$work/venv/"*) echo "testing $installed" ;;
  *) echo "error: korlith came from $installed, not from the test venv" >&2; exit 1 ;;
esac

step "the test suite against the installed wheel"
"$work/venv/bin/python" -P -m pytest --import-mode=importlib -p no:cacheprovider -q tests ${PYTEST_ARGS:-}

# Everything runs from a project-local .venv built on CPython 3.13, the only
# interpreter the extension modules are compiled for.  `make PYTHON=/path/to/python3.13`
# picks the interpreter explicitly; the detection below is only the default.

SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV       := .venv
VPY        := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.deps-stamp
BUILD_DIR  := build/meson

PYTEST_ARGS ?=
DEMO_ARGS   ?=

# Build deps are installed into the venv because the package is built without
# build isolation: that is what lets the persistent meson build dir stay valid
# (and incremental) from one run to the next.
BUILD_DEPS   := "meson-python>=0.15" "meson>=1.2" ninja "numpy>=2"
RUNTIME_DEPS := numpy "scikit-learn>=1.3" "scipy>=1.10"
TEST_DEPS    := "pytest>=7" "hypothesis>=6"
DEMO_DEPS    := "matplotlib>=3.7"

# A bare `python3.13` may be a pyenv shim that exists but refuses to run, so it
# only counts if it actually starts a 3.13; otherwise take the newest 3.13.x
# that pyenv has installed.  Evaluated once, and only if PYTHON was not given.
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell \
  if python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
    command -v python3.13; \
  else \
    root="$$(pyenv root 2>/dev/null || true)"; \
    [ -n "$$root" ] || root="$${PYENV_ROOT:-$$HOME/.pyenv}"; \
    for p in $$(ls -d "$$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do \
      if "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
        echo "$$p"; break; \
      fi; \
    done; \
  fi)
endif

PIP := $(VPY) -m pip --disable-pip-version-check

# Running Python with -P keeps the current directory off sys.path: without it,
# `python -m ...` from the repo root would import the source-tree korlith/,
# which has no compiled modules, instead of the installed one.  pytest's
# importlib mode likewise stops it from inserting test or root dirs.
PYTEST := $(VPY) -P -m pytest --import-mode=importlib -p no:cacheprovider

.PHONY: test demo bench install venv deps clean

$(VPY):
	@if [ -z "$(PYTHON)" ]; then \
	  echo "error: no Python 3.13 found (tried python3.13 on PATH and pyenv's versions/3.13*)." >&2; \
	  echo "       Install one, or run: make PYTHON=/path/to/python3.13" >&2; \
	  exit 1; \
	fi
	@"$(PYTHON)" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 || { \
	  echo "error: PYTHON=$(PYTHON) is not a working Python 3.13 ($$("$(PYTHON)" --version 2>&1 | head -1))" >&2; \
	  exit 1; }
	@echo "creating $(VENV) with $(PYTHON)"
	"$(PYTHON)" -m venv $(VENV)

venv: $(VPY)

# The stamp is inside the venv, so a recreated venv reinstalls by itself.
$(DEPS_STAMP): pyproject.toml | $(VPY)
	@echo "installing dependencies into $(VENV)"
	$(PIP) install -q $(BUILD_DEPS) $(RUNTIME_DEPS) $(TEST_DEPS) $(DEMO_DEPS)
	@touch $@

deps: $(DEPS_STAMP)

# Phony on purpose: pip rebuilds on every run so C++ edits are always picked
# up, and the persistent build dir keeps that rebuild incremental.
install: $(DEPS_STAMP)
	@echo "building and installing korlith"
	$(PIP) install -q --no-build-isolation --no-deps --force-reinstall -Cbuild-dir=$(BUILD_DIR) .

test: install
	$(PYTEST) -q tests $(PYTEST_ARGS)

demo: install
	$(VPY) -P -m korlith demo $(DEMO_ARGS)

bench: install
	@shopt -s nullglob; status=0; \
	for script in benchmarks/*.py; do \
	  echo "== $$script"; \
	  $(VPY) "$$script" || status=1; \
	done; \
	exit $$status

clean:
	rm -rf build

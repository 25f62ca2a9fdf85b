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
TEST_DEPS    := "pytest>=7" "hypothesis>=6" mypy "dask[array,dataframe]>=2024.8" "distributed>=2024.8"
DEMO_DEPS    := "matplotlib>=3.7" "bokeh>=3.1"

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

.PHONY: test demo bench soak install venv deps clean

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

# The soak runs for over half an hour, so it has a target of its own.
bench: install
	@shopt -s nullglob; status=0; \
	for script in benchmarks/bench_*.py; do \
	  echo "== $$script"; \
	  $(VPY) -P "$$script" || status=1; \
	done; \
	exit $$status

soak: install
	$(VPY) -P benchmarks/soak.py $(SOAK_ARGS)

clean:
	rm -rf build

# ---------------------------------------------------------------- sanitizers
# `make test-sanitize` builds the modules with AddressSanitizer and
# UndefinedBehaviorSanitizer into a venv of its own, so the sanitized build
# never replaces the one in .venv, and runs the whole suite against it.
#
# The interpreter is not instrumented, so ASan's runtime is preloaded ahead
# of everything else; PYTHONMALLOC=malloc sends every interpreter allocation
# through it, so an overrun of an object's or an array's memory is caught
# too.  Leak checking stays on for the modules' own allocations: with only
# two frames kept per allocation, frame #1 is the code that called the
# allocator, and tests/sanitize/lsan.supp names the libraries (interpreter,
# NumPy, SciPy, scikit-learn) whose allocations are left alone, as none of
# them frees everything at exit.  Objects the modules leak through the
# interpreter's allocators are benchmarks/soak.py's to find.  Short
# allocation stacks are the price; to debug a heap report, rerun the failing
# test with SANITIZE_ASAN_OPTIONS overridden (malloc_context_size=30, leak
# detection off).
SAN_VENV       := .venv-sanitize
SAN_VPY        := $(SAN_VENV)/bin/python
SAN_BUILD_DIR  := build/sanitize
SAN_PIP        := $(SAN_VPY) -m pip --disable-pip-version-check
SAN_PYTEST     := $(SAN_VPY) -P -m pytest --import-mode=importlib -p no:cacheprovider
SAN_CXX        ?= g++
SAN_SETUP_ARGS := -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
                  "-Csetup-args=-Dcpp_args=-fno-sanitize-recover=undefined -fno-omit-frame-pointer"
SAN_SUPP       := $(CURDIR)/tests/sanitize/lsan.supp
# Every report ends the process with an error; a test that starts a child
# interpreter passes these on, so the child is checked the same way.  A
# process that dies takes what pytest captured of it along, so ASan writes
# its reports to files, printed after the run; UBSan has no such option that
# takes effect here, so pytest captures only Python-level output and leaves
# native writes to stderr on the terminal.
SAN_REPORTS    := $(CURDIR)/$(SAN_BUILD_DIR)/reports
SANITIZE_ASAN_OPTIONS  ?= detect_leaks=1:halt_on_error=1:abort_on_error=1:malloc_context_size=2:allocator_may_return_null=1:log_path=$(SAN_REPORTS)/asan
SANITIZE_UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
SANITIZE_LSAN_OPTIONS  ?= suppressions=$(SAN_SUPP):print_suppressions=0
# Tests marked `heavy` are left out of the sanitized run by default, and so
# are the `distributed` ones: worker processes under the preload only slow
# the run down, and the native code they call is covered by the rest.
SANITIZE_PYTEST_ARGS   ?= -m "not heavy and not distributed"

.PHONY: test-sanitize

# The same venv and dependency rules as .venv, run for the other directory
# (the sub-make has VENV set to it, and so has its own rule for the stamp).
ifneq ($(VENV),$(SAN_VENV))
$(SAN_VENV)/.deps-stamp: pyproject.toml
	$(MAKE) --no-print-directory VENV=$(SAN_VENV) PYTHON="$(PYTHON)" deps
endif

test-sanitize: $(SAN_VENV)/.deps-stamp
	@echo "building and installing korlith with ASan and UBSan"
	$(SAN_PIP) install -q --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(SAN_BUILD_DIR) $(SAN_SETUP_ARGS) .
	@# libstdc++ goes in with the runtime: ASan finds the C++ throw it wraps
	@# only in libraries loaded before it starts, and the interpreter links
	@# none, so the first exception thrown in an extension would abort.
	@asan="$$($(SAN_CXX) -print-file-name=libasan.so)"; \
	cxx="$$($(SAN_CXX) -print-file-name=libstdc++.so)"; \
	for lib in "$$asan" "$$cxx"; do \
	  if [ ! -e "$$lib" ]; then echo "error: $(SAN_CXX) has no $$lib to preload" >&2; exit 1; fi; \
	done; \
	rm -rf "$(SAN_REPORTS)" && mkdir -p "$(SAN_REPORTS)"; \
	echo "running the suite under ASan and UBSan ($$asan)"; \
	status=0; \
	LD_PRELOAD="$$asan $$cxx" PYTHONMALLOC=malloc \
	ASAN_OPTIONS="$(SANITIZE_ASAN_OPTIONS)" \
	UBSAN_OPTIONS="$(SANITIZE_UBSAN_OPTIONS)" \
	LSAN_OPTIONS="$(SANITIZE_LSAN_OPTIONS)" \
	$(SAN_PYTEST) -q --capture=sys tests $(SANITIZE_PYTEST_ARGS) $(PYTEST_ARGS) || status=$$?; \
	if [ -n "$$(ls -A "$(SAN_REPORTS)")" ]; then \
	  for report in "$(SAN_REPORTS)"/*; do echo "== $$report"; cat "$$report"; done; \
	  echo "error: sanitizer reports above" >&2; \
	  [ "$$status" -ne 0 ] || status=1; \
	fi; \
	exit $$status

# Everything runs from a project-local .venv built on CPython 3.13, the only
# interpreter the extension modules are compiled for.  `make PYTHON=/path/to/python3.13`
# picks the interpreter explicitly; tools/find-python.sh's detection is only the default.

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
# (and incremental) from one run to the next.  The lists carry the same
# bounds as pyproject.toml.
BUILD_DEPS   := "meson-python>=0.18" "meson>=1.2" ninja "numpy>=2"
RUNTIME_DEPS := numpy "scikit-learn>=1.6,<1.11" "scipy>=1.10"
TEST_DEPS    := "pytest>=7" "pytest-xdist>=3" "hypothesis>=6" mypy "dask[array,dataframe]>=2024.8" "distributed>=2024.8" \
                "pyarrow>=14"
DEMO_DEPS    := "matplotlib>=3.7" "bokeh>=3.1"

# Evaluated once, and only if PYTHON was not given.
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell $(SHELL) tools/find-python.sh)
endif

PIP := $(VPY) -m pip --disable-pip-version-check

# Running Python with -P keeps the current directory off sys.path: without it,
# `python -m ...` from the repo root would import the source-tree korlith/,
# which has no compiled modules, instead of the installed one.  pytest's
# importlib mode likewise stops it from inserting test or root dirs; the one
# folder it adds is tests/ itself (pythonpath in pyproject.toml).
# The suite runs in up to four worker processes (pytest-xdist): its tests
# are independent, and past four the local Dask clusters some of them start
# only compete for the cores.  PYTEST_JOBS=0 runs it in this process.
PYTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); [ "$$n" -gt 4 ] && n=4; echo $$n)
PYTEST := $(VPY) -P -m pytest --import-mode=importlib -p no:cacheprovider -n $(PYTEST_JOBS)

.PHONY: test demo bench soak install venv deps clean wheel

$(VPY):
	@$(SHELL) tools/find-python.sh --check "$(PYTHON)"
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

# The sdist and the manylinux wheel into dist/, checked, and the suite run
# against the wheel installed in a fresh venv (tools/wheel.sh).  The wheel's
# modules are compiled by zig's Clang for an old glibc, which the script
# installs for itself; it fails unless the wheel's tag asks for glibc 2.28
# or older.  Every other target builds with the system's compiler.
# PYTEST_ARGS reaches pytest as in `make test`: split by the recipe's shell,
# quotes kept.
wheel:
	@[ -n "$(PYTHON)" ] || { echo "error: no Python 3.13 found; run: make PYTHON=/path/to/python3.13 wheel" >&2; exit 1; }
	tools/wheel.sh "$(PYTHON)" -n $(PYTEST_JOBS) $(PYTEST_ARGS)

# ---------------------------------------------------------------- sanitizers
# `make test-sanitize` builds the modules with AddressSanitizer and
# UndefinedBehaviorSanitizer into a venv of its own, so the sanitized build
# never replaces the one in .venv, and runs the whole suite against it
# through tools/sanitize.sh, which says why the runtimes are set up as below.
SAN_VENV       := .venv-sanitize
SAN_VPY        := $(SAN_VENV)/bin/python
SAN_BUILD_DIR  := build/sanitize
SAN_PIP        := $(SAN_VPY) -m pip --disable-pip-version-check
SAN_PYTEST     := $(SAN_VPY) -P -m pytest --import-mode=importlib -p no:cacheprovider -n $(PYTEST_JOBS)
SAN_CXX        ?= g++
SAN_SETUP_ARGS := -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
                  "-Csetup-args=-Dcpp_args=-fno-sanitize-recover=undefined -fno-omit-frame-pointer"
SAN_SUPP       := $(CURDIR)/tests/sanitize/lsan.supp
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
	@SAN_CXX="$(SAN_CXX)" SAN_REPORTS="$(SAN_REPORTS)" \
	ASAN_OPTIONS="$(SANITIZE_ASAN_OPTIONS)" \
	UBSAN_OPTIONS="$(SANITIZE_UBSAN_OPTIONS)" \
	LSAN_OPTIONS="$(SANITIZE_LSAN_OPTIONS)" \
	$(SHELL) tools/sanitize.sh \
	  $(SAN_PYTEST) -q --capture=sys tests $(SANITIZE_PYTEST_ARGS) $(PYTEST_ARGS)

# ------------------------------------------------------------ ThreadSanitizer
# `make test-tsan` builds the modules with ThreadSanitizer into a venv and a
# build dir of its own, like test-sanitize, and runs the tests of the
# kernels' threads in one process (TSan does not follow the suite's worker
# processes well, and these tests are short).  tools/tsan.sh preloads the
# runtime and fails the run on any report.  The tests that write into a
# kernel's arrays from another thread race on purpose, and are not run here.
TSAN_VENV       := .venv-tsan
TSAN_VPY        := $(TSAN_VENV)/bin/python
TSAN_BUILD_DIR  := build/tsan
TSAN_PIP        := $(TSAN_VPY) -m pip --disable-pip-version-check
TSAN_CXX        ?= g++
TSAN_SETUP_ARGS := -Csetup-args=-Db_sanitize=thread -Csetup-args=-Db_lundef=false \
                   "-Csetup-args=-Dcpp_args=-fno-omit-frame-pointer"
TSAN_REPORTS    := $(CURDIR)/$(TSAN_BUILD_DIR)/reports
TEST_TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
TSAN_PYTEST_ARGS  ?= tests/test_kernels_parallel.py tests/test_kernels.py::test_thread_counts_give_the_same_bytes

.PHONY: test-tsan

ifneq ($(VENV),$(TSAN_VENV))
$(TSAN_VENV)/.deps-stamp: pyproject.toml
	$(MAKE) --no-print-directory VENV=$(TSAN_VENV) PYTHON="$(PYTHON)" deps
endif

test-tsan: $(TSAN_VENV)/.deps-stamp
	@echo "building and installing korlith with ThreadSanitizer"
	$(TSAN_PIP) install -q --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=$(TSAN_BUILD_DIR) $(TSAN_SETUP_ARGS) .
	@TSAN_CXX="$(TSAN_CXX)" TSAN_REPORTS="$(TSAN_REPORTS)" TSAN_OPTIONS="$(TEST_TSAN_OPTIONS)" \
	$(SHELL) tools/tsan.sh \
	  $(TSAN_VPY) -P -m pytest --import-mode=importlib -p no:cacheprovider -p no:xdist -q \
	  $(TSAN_PYTEST_ARGS) $(PYTEST_ARGS)

#!/usr/bin/env bash
# Runs a command, the test suite, against the modules built with
# AddressSanitizer and UndefinedBehaviorSanitizer (`make test-sanitize`):
#
#   SAN_CXX=g++ SAN_REPORTS=DIR ASAN_OPTIONS=... UBSAN_OPTIONS=... \
#   LSAN_OPTIONS=... tools/sanitize.sh COMMAND [ARGS...]
#
# The interpreter is not instrumented, so ASan's runtime is preloaded ahead
# of everything else; PYTHONMALLOC=malloc sends every interpreter allocation
# through it, so an overrun of an object's or an array's memory is caught
# too.  Leak checking stays on for the modules' own allocations: with only
# two frames kept per allocation (the Makefile's malloc_context_size=2),
# frame #1 is the code that called the allocator, and
# tests/sanitize/lsan.supp names the libraries (interpreter, NumPy, SciPy,
# scikit-learn) whose allocations are left alone, as none of them frees
# everything at exit.  Objects the modules leak through the interpreter's
# allocators are benchmarks/soak.py's to find.  Short allocation stacks are
# the price; to debug a heap report, rerun the failing test with
# SANITIZE_ASAN_OPTIONS overridden (malloc_context_size=30, leak detection
# off).
#
# Every report ends the process with an error; a test that starts a child
# interpreter passes the environment on, so the child is checked the same
# way.  A process that dies takes what pytest captured of it along, so ASan
# writes its reports to files under SAN_REPORTS (its log_path), printed
# after the run; UBSan has no such option that takes effect here, so pytest
# captures only Python-level output and leaves native writes to stderr on
# the terminal.  The exit status is the command's, or 1 if it passed but
# left reports.
set -uo pipefail

cxx="${SAN_CXX:-g++}"
reports="${SAN_REPORTS:?must name the folder for the sanitizer reports}"

# libstdc++ goes in with the runtime: ASan finds the C++ throw it wraps only
# in libraries loaded before it starts, and the interpreter links none, so
# the first exception thrown in an extension would abort.  $cxx is left
# unquoted, so SAN_CXX may carry a wrapper ("ccache g++").
asan="$($cxx -print-file-name=libasan.so)"
stdcxx="$($cxx -print-file-name=libstdc++.so)"
for lib in "$asan" "$stdcxx"; do
  if [ ! -e "$lib" ]; then echo "error: $cxx has no $lib to preload" >&2; exit 1; fi
done

# Returns the command's status (or, with pipefail, tee's should tee fail).
run_suite() {
  rm -rf "$reports" && mkdir -p "$reports" || exit 1
  echo "running the suite under ASan and UBSan ($asan)"
  LD_PRELOAD="$asan $stdcxx" PYTHONMALLOC=malloc "$@" 2>&1 | tee "$reports.out"
}

# LeakSanitizer stops the process's threads with a tracer of its own at
# exit, and that tracer now and then crashes ("Tracer caught signal"),
# which leaves a report file without any verdict on leaks.  When it
# happens in a child (a pytest-xdist worker, an interpreter a test starts),
# the suite itself still passes, so the status alone cannot tell.  Only a
# run whose tests all passed and that left no report of ASan's, UBSan's or
# of a leak is made again, four times at most: on a loaded machine the
# crash has come three runs in a row.
tests_failed() {
  tail -n 3 "$reports.out" | grep -qE '[0-9]+ (failed|errors?)\b'
}

tracer_crashed_alone() {
  grep -qs 'Tracer caught signal' "$reports.out" "$reports"/* &&
    ! grep -qsE 'ERROR: AddressSanitizer|LeakSanitizer: detected memory leaks|runtime error:' \
      "$reports.out" "$reports"/*
}

print_reports() {
  [ -n "$(ls -A "$reports")" ] || return 1
  for report in "$reports"/*; do echo "== $report"; cat "$report"; done
}

status=0
run_suite "$@" || status=$?
for rerun in 1 2 3 4; do
  tracer_crashed_alone && ! tests_failed || break
  print_reports
  echo "LeakSanitizer's tracer crashed with nothing else reported; running the suite again ($rerun of 4)"
  status=0
  run_suite "$@" || status=$?
done
if print_reports; then
  echo "error: sanitizer reports above" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

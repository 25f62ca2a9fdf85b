#!/usr/bin/env bash
# Runs a command, the thread tests, against the modules built with
# ThreadSanitizer (`make test-tsan`):
#
#   TSAN_CXX=g++ TSAN_REPORTS=DIR TSAN_OPTIONS=... tools/tsan.sh COMMAND [ARGS...]
#
# The interpreter is not instrumented, so TSan's runtime is preloaded ahead
# of everything else (it cannot be loaded later, with the first extension).
# Its interceptors still see the interpreter's locks, the GIL among them,
# so what the lock orders is known to be ordered; the interpreter's own
# memory accesses are not watched, only the modules'.  Reports go to files
# under TSAN_REPORTS (its log_path) and are printed after the run; any
# report fails it.  The exit status is the command's, or 1 if it passed
# but left reports.
set -uo pipefail

cxx="${TSAN_CXX:-g++}"
reports="${TSAN_REPORTS:?must name the folder for the sanitizer reports}"

# libstdc++ goes in with the runtime, for the same reason as in
# tools/sanitize.sh: the interceptors of C++ throws need it loaded first.
tsan="$($cxx -print-file-name=libtsan.so)"
stdcxx="$($cxx -print-file-name=libstdc++.so)"
for lib in "$tsan" "$stdcxx"; do
  if [ ! -e "$lib" ]; then echo "error: $cxx has no $lib to preload" >&2; exit 1; fi
done

rm -rf "$reports" && mkdir -p "$reports" || exit 1
echo "running under ThreadSanitizer ($tsan)"
status=0
LD_PRELOAD="$tsan $stdcxx" TSAN_OPTIONS="${TSAN_OPTIONS:-} log_path=$reports/tsan" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do echo "== $report"; cat "$report"; done
  echo "error: ThreadSanitizer reports above" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every suite: the web UI's unit tests, then all CTest suites (unit,
# stand-in service and end-to-end tests).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build_dir="${TEST_BUILD_DIR:-build-test}"
jobs="${JOBS:-$(nproc)}"

if [ -f ui/package.json ]; then
  echo "== web UI tests"
  (cd ui && npx vitest run)
fi

echo "== C++ build (sanitizers on)"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DRUZO_SANITIZE=ON -DRUZO_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"

echo "== CTest"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# What the libraries keep for the process's life on purpose is not reported
# by the leak check; the end-to-end harness passes the same file itself.
export LSAN_OPTIONS="suppressions=$here/tests/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build_dir"
ctest --output-on-failure -j "$jobs"

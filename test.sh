#!/usr/bin/env bash
# Installs what the build needs, builds everything, runs every test tier, runs the
# benchmark program once, then repeats the unit and machine tiers under
# AddressSanitizer+UBSan and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

./scripts/install-deps.sh

build() { # folder, sanitizer
  cmake -S "$root" -B "$root/$1" -G Ninja -DKALIX_SANITIZE="$2" >/dev/null
  cmake --build "$root/$1" -j "$jobs"
}

echo "== build (plain)"
build build ""
echo "== tests (all tiers)"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error
echo "== benchmarks (smoke run)"
build/bin/kalix16-bench --benchmark_min_time=0.001 >/dev/null

echo "== build (AddressSanitizer+UBSan)"
build build-asan "address+undefined"
echo "== tests under AddressSanitizer+UBSan (unit, machine)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -L 'unit|machine' --no-tests=error

echo "== build (ThreadSanitizer)"
build build-tsan "thread"
echo "== threaded tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L threaded --no-tests=ignore

echo "== all tests passed"

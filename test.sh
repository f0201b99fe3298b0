#!/usr/bin/env bash
# Installs what the build needs, builds everything, runs every test tier, runs the
# benchmark program once, then repeats the unit and machine tiers under
# AddressSanitizer+UBSan and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

./scripts/install-deps.sh

# The compiler cache (when installed) is keyed by paths relative to the checkout, so every
# clone and build tree of the project shares it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

started=$SECONDS
phase() { echo "== $1 ($(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s in)"; }

build() { # folder, sanitizer, [targets...]
  local folder=$1 sanitize=$2
  shift 2
  cmake -S "$root" -B "$root/$folder" -G Ninja -DKALIX_SANITIZE="$sanitize" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$root/$folder" -j "$jobs" --target "$@"
  else
    cmake --build "$root/$folder" -j "$jobs"
  fi
}

tests_labelled() { # build folder, label: the test programs carrying it (each test is named after its program)
  ctest --test-dir "$root/$1" -N -L "$2" | awk '/Test +#/ {print $3}'
}

phase "include directions"
./scripts/check-includes.sh

phase "build (plain)"
build build ""
phase "tests (all tiers)"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error
phase "benchmarks (smoke run)"
build/bin/kalix16-bench --benchmark_min_time=0.001 >/dev/null

phase "build (AddressSanitizer+UBSan)"
build build-asan "address+undefined" $(tests_labelled build 'unit|machine')
phase "tests under AddressSanitizer+UBSan (unit, machine)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -L 'unit|machine' --no-tests=error

phase "build (ThreadSanitizer)"
build build-tsan "thread" $(tests_labelled build threaded)
phase "threaded tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L threaded --no-tests=ignore

phase "all tests passed"

#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite as built for release, again
# under ASan+UBSan, the concurrent tests under TSan, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Tests whose code runs on several threads at once.
concurrent_tests="EventBus|Ipc|Upstream|Session|Supervisor|Subscriber|Churn|Pipeline"

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs ctest, keeping its output for the closing summary.
run_ctest() {
  ctest "$@" 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

build() {  # build DIR [--target T...] -- CMAKE_ARGS...
  local dir=$1 targets=()
  shift
  while [ "$1" != "--" ]; do targets+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

echo "== release build and tests"
build build/release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== ASan+UBSan build and tests"
build build/asan -- -DCMAKE_BUILD_TYPE=Debug -DKESTRELIX_SANITIZE=address -DKESTRELIX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== TSan build and the concurrent tests"
build build/tsan --target kestrelix-translator-tests kestrelix-translator kestrelix-replay -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELIX_SANITIZE=thread -DKESTRELIX_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "$concurrent_tests"

echo "== fuzzing, ${KESTRELIX_FUZZ_SECONDS:-30}s per target"
./scripts/fuzz.sh "${KESTRELIX_FUZZ_SECONDS:-30}"

# One closing line over every ctest run above.
awk '/tests passed, [0-9]+ tests failed out of/ { fail += $4; total += $NF }
     END { printf "%d passed, %d failed\n", total - fail, fail }' "$log"

#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite as built for release, again
# under ASan+UBSan, the concurrent tests under TSan, and a short fuzzing run.
#
#   ./scripts/test.sh          every stage (what CI runs)
#   ./scripts/test.sh --quick  the release build and its suite only
#
# A failing test does not stop the run: the later stages still run, and the
# closing lines name the failed stages and count every test of every stage
# ("N passed, N failed"; a build that fails counts as one failure and ends the
# run, since the later stages would fail to build the same way). Exits 0 only
# when everything passed.
set -uo pipefail
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
esac

bash scripts/setup.sh || { echo "setup failed" >&2; exit 1; }

jobs=$(nproc)
# Tests whose code runs on several threads at once.
concurrent_tests="EventBus|Ipc|Upstream|Session|Supervisor|Subscriber|Churn|Pipeline|Concurrent|NatsSink|ProcessTest|RunPaced|ChainExecutor"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed_stages=()
build_failures=0

# Runs ctest, keeping its output for the closing summary.
run_ctest() {
  ctest "$@" 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

build() {  # build DIR [TARGET...] -- CMAKE_ARGS...
  local dir=$1 targets=()
  shift
  while [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

# stage NAME BUILD TESTS: runs the function BUILD, then the function TESTS.
stage() {
  local name=$1 build_fn=$2 tests_fn=$3 started=$SECONDS
  echo "== $name"
  if ! "$build_fn"; then
    echo "== $name: the build FAILED"
    failed_stages+=("$name (build)")
    build_failures=$((build_failures + 1))
    return 1
  fi
  if ! "$tests_fn"; then
    failed_stages+=("$name")
  fi
  echo "== $name: $((SECONDS - started)) s"
}

# Runs the fuzz targets, counting each as one test in the closing summary.
fuzz_targets() {
  local out status
  out=$(mktemp)
  ./scripts/fuzz.sh "${KESTRELIX_FUZZ_SECONDS:-30}" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  # A fuzzing build that fails runs no target: count it as one failure.
  awk -v status="$status" '/^== fuzzing / { total++ } / FAILED;/ { fail++ }
       END { if (total == 0 && status != 0) { total = 1; fail = 1 }
             printf "fuzz targets: %d tests passed, %d tests failed out of %d\n",
             total - fail, fail, total }' "$out" | tee -a "$log"
  rm -f "$out"
  return "$status"
}

summary() {
  local joined="" st
  for st in "${failed_stages[@]}"; do joined+="${joined:+; }$st"; done
  [ -z "$joined" ] || echo "failed stages: $joined"
  awk -v builds="$build_failures" \
    '/tests passed, [0-9]+ tests failed out of/ { fail += $(NF - 5); total += $NF }
     END { printf "%d passed, %d failed\n", total - fail, fail + builds }' "$log"
  ((${#failed_stages[@]} == 0))
}

release_build() { build build/release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
release_tests() { run_ctest --test-dir build/release --output-on-failure -j "$jobs"; }
asan_build() {
  # Line tables are all the sanitizers' reports need.
  build build/asan -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DKESTRELIX_SANITIZE=address -DKESTRELIX_BENCH=OFF
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest --test-dir build/asan --output-on-failure -j "$jobs"
}
tsan_build() {
  build build/tsan kestrelix-translator-tests kestrelix-translator kestrelix-replay kestrelix-tap \
    -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELIX_SANITIZE=thread -DKESTRELIX_BENCH=OFF
}
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "$concurrent_tests"
}
fuzz_build() { true; }  # fuzz.sh builds the targets itself

stage "release build and tests" release_build release_tests || { summary; exit 1; }
if ((quick)); then
  summary
  exit
fi
stage "ASan+UBSan build and tests" asan_build asan_tests || { summary; exit 1; }
stage "TSan build and the concurrent tests" tsan_build tsan_tests || { summary; exit 1; }
stage "fuzzing, ${KESTRELIX_FUZZ_SECONDS:-30}s per target" fuzz_build fuzz_targets || { summary; exit 1; }
summary

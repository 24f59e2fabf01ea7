#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on a scratch copy of its seed corpus (the corpus in the repository is never
# written). Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRELIX_FUZZ=ON -DKESTRELIX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in build/fuzz/kestrelix-*/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus=$(basename "$(dirname "$target")")/fuzz/corpus/$name
  mkdir -p "$scratch/$name"
  if [ -d "$corpus" ]; then
    cp -r "$corpus/." "$scratch/$name/"
  fi
  echo "== fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch/$name" 2>"$scratch/$name.log"; then
    status=1
    echo "fuzz target $name FAILED; artifacts:"
    ls "$scratch"/crash-* "$scratch"/leak-* "$scratch"/oom-* "$scratch"/timeout-* 2>/dev/null || true
    tail -40 "$scratch/$name.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$scratch/$name.log" || true
done
exit $status

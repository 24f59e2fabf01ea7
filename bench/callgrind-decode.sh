#!/usr/bin/env bash
# Counts the instructions of one round of decode+encode over a capture with
# callgrind: a figure that, unlike a time, does not move with the machine's
# load, so builds compare on a busy machine too. Prints one line per
# kestrelix-bench executable given (default: the one under build/release):
#   bench/callgrind-decode.sh [BENCH...]
# KESTRELIX_BENCH_CAPTURE=FILE reads another capture. With CALLGRIND_OUT=DIR
# the profiles are kept there for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- build/release/kestrelix-core/kestrelix-bench
out=${CALLGRIND_OUT:-$(mktemp -d)}
[ -n "${CALLGRIND_OUT:-}" ] || trap 'rm -rf "$out"' EXIT
mkdir -p "$out"
n=0
for bench in "$@"; do
  n=$((n + 1))
  # BM_DecodeFrame runs first and loads the capture; only the one round of
  # BM_DecodeAndEncode that follows is counted.
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$n" \
    --toggle-collect='*BM_DecodeAndEncode*' "$bench" \
    --benchmark_filter='BM_DecodeFrame$|BM_DecodeAndEncode$' --benchmark_min_time=0 \
    > /dev/null 2> "$out/log.$n"
  instructions=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log.$n")
  printf '%s: %s instructions per round\n' "$bench" "$instructions"
done

#!/usr/bin/env bash
# End-to-end benchmark of the translator on this machine: a local relay, the
# translator and N draining subscribers, all on loopback; prints events/s,
# input MB/s, the translator's CPU per event and per input byte, the cost of
# each extra subscriber, memory, events lost to lag and, on a capture, the CPU
# per input byte as a multiple of decode+encode alone; or with --latency the
# delay from receipt to a subscriber's read.
#
#   ./scripts/bench-e2e.sh                            1, 4, 16 and 64 subscribers, generated traffic
#   ./scripts/bench-e2e.sh --subscribers 1,8 --seconds 20 --runs 5
#   ./scripts/bench-e2e.sh --capture kestrelix-core/tests/data/firehose-small.frames
#   ./scripts/bench-e2e.sh --latency --rate 5000
#
# Every option goes to bench/e2e.py (--help lists them). Environment:
# KESTRELIX_BUILD_DIR, an existing build directory to use instead of
# configuring build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  case $arg in
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      echo
      exec /usr/bin/python3 bench/e2e.py --help
      ;;
  esac
done

. scripts/release-build.sh
release_build kestrelix-translator kestrelix-replay kestrelix-drain kestrelix-bench

exec /usr/bin/python3 bench/e2e.py \
  --translator "$bin/kestrelix-translator/kestrelix-translator" \
  --replay "$bin/tools/kestrelix-replay" \
  --drain "$bin/tools/kestrelix-drain" \
  --bench "$bin/kestrelix-core/kestrelix-bench" "$@"

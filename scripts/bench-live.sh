#!/usr/bin/env bash
# What an event costs the translator at live rates, two builds interleaved:
# paced generated traffic at 100, 500, 2,000 and 5,000 messages/s, one
# subscriber; per rate and build the CPU per event, the system calls per
# message and the delay from the relay's send to the subscriber's read.
#
#   ./scripts/bench-live.sh --old build/old                  against build/release
#   ./scripts/bench-live.sh --old build/old --rounds 3 --set batch_window_us=0
#
# --old names the build directory of the translator to compare with (any
# configured build tree, for example of an earlier commit); the new one is
# build/release, built here with the relay and the subscriber. Every other
# option goes to bench/live.py (--help lists them). Needs perf (linux-perf).
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  case $arg in
    -h | --help)
      sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
      echo
      exec /usr/bin/python3 bench/live.py --old OLD --new NEW --help
      ;;
  esac
done
if ! command -v perf > /dev/null; then
  echo "bench-live.sh: perf is missing (install linux-perf)" >&2
  exit 1
fi

old=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --old) old=$2; shift 2 ;;
    --old=*) old=${1#--old=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -z "$old" ]; then
  echo "bench-live.sh: --old BUILD_DIR is required" >&2
  exit 2
fi

new=build/release
cmake -S . -B "$new" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$new" -j "$(nproc)" \
  --target kestrelix-translator kestrelix-replay kestrelix-drain > /dev/null
cmake --build "$old" -j "$(nproc)" --target kestrelix-translator > /dev/null

exec /usr/bin/python3 bench/live.py --old "$old" --new "$new" "${args[@]}"

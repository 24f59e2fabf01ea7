#!/usr/bin/env bash
# Decode+encode throughput of the translator's core against two JavaScript
# codec stacks on the same capture, each process on one core. All rates are
# per CPU second (kestrelix-bench's counters use CPU time; decode.mjs takes
# its process's CPU time), so that other load on the machine counts less.
#
#   bench/peers/compare.sh [CAPTURE]
#
# CAPTURE defaults to kestrelix-core/tests/data/firehose-small.frames.
# Environment:
#   KESTRELIX_BENCH  the kestrelix-bench executable (default: the first of
#                    build/release, build/bench, build/* that has one)
#   RUNS             rounds of the three measurements, interleaved (default 3);
#                    the table shows the median of each
#   PASSES           timed passes over the capture per JavaScript run (default 20)
# Installs Node.js (scripts/setup.sh --peers) when missing and the JavaScript
# packages (npm ci) on first use.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
capture=${1:-$root/kestrelix-core/tests/data/firehose-small.frames}
capture=$(realpath "$capture")
runs=${RUNS:-3}
passes=${PASSES:-20}

bench=${KESTRELIX_BENCH:-}
if [[ -z $bench ]]; then
  for candidate in "$root"/build/release/kestrelix-core/kestrelix-bench \
    "$root"/build/bench/kestrelix-core/kestrelix-bench "$root"/build/*/kestrelix-core/kestrelix-bench; do
    if [[ -x $candidate ]]; then
      bench=$candidate
      break
    fi
  done
fi
if [[ -z $bench || ! -x $bench ]]; then
  echo "compare.sh: no kestrelix-bench; build it (cmake --build build/release --target kestrelix-bench)" \
    "or name it in KESTRELIX_BENCH" >&2
  exit 1
fi
if ! { command -v node && command -v npm; } > /dev/null; then
  bash "$root/scripts/setup.sh" --peers
fi
if [[ ! -d $here/node_modules ]]; then
  (cd "$here" && npm ci --no-audit --no-fund > /dev/null)
fi

pin=()
if command -v taskset > /dev/null && taskset -c 0 true 2> /dev/null; then
  pin=(taskset -c 0)
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT

for ((round = 1; round <= runs; round++)); do
  echo "round $round/$runs" >&2
  KESTRELIX_BENCH_CAPTURE=$capture "${pin[@]}" "$bench" \
    --benchmark_filter='^BM_DecodeAndEncode$' --benchmark_min_time=2 --benchmark_format=json \
    2> /dev/null | /usr/bin/python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(json.dumps({"stack": "ours", "input_MB_per_s": b["input_MB"], "events_per_s": b["events"],
                  "messages_per_s": b["messages"]}))' >> "$results"
  for stack in cborx ipld; do
    "${pin[@]}" node "$here/decode.mjs" "$capture" --stack "$stack" --iterations "$passes" --json \
      >> "$results"
  done
done

/usr/bin/python3 - "$results" "$capture" "${#pin[@]}" << 'EOF'
import json, statistics, sys

path, capture, pinned = sys.argv[1], sys.argv[2], sys.argv[3] != "0"
rows = {}
for line in open(path):
    r = json.loads(line)
    rows.setdefault(r["stack"], []).append(r)

names = {"ours": "kestrelix-core (C++)", "cborx": "cbor-x + multiformats", "ipld": "@ipld/dag-cbor + @ipld/car"}
med = {k: {f: statistics.median(r[f] for r in v) for f in ("input_MB_per_s", "events_per_s", "messages_per_s")}
       for k, v in rows.items()}
print(f"capture: {capture}")
print(f"median of {len(rows['ours'])} runs each, {'pinned to core 0' if pinned else 'not pinned'}")
print(f"{'stack':<28} {'MB/s':>9} {'(range)':>15} {'events/s':>11} {'messages/s':>11}")
for k in ("ours", "cborx", "ipld"):
    m = med[k]
    mbs = [r["input_MB_per_s"] for r in rows[k]]
    spread = f"{min(mbs):.1f}-{max(mbs):.1f}"
    print(f"{names[k]:<28} {m['input_MB_per_s']:9.1f} {spread:>15} {m['events_per_s']:11.0f} "
          f"{m['messages_per_s']:11.0f}")
ours = med["ours"]["input_MB_per_s"]
print(f"ours/cbor-x: {ours / med['cborx']['input_MB_per_s']:.1f}x   "
      f"ours/ipld: {ours / med['ipld']['input_MB_per_s']:.1f}x")
EOF

#!/usr/bin/env bash
# Runs the service end to end on this machine: a local relay generating
# realistic traffic on loopback, the translator reading it, a subscriber tap
# printing the events, and a one-line summary of /metrics every few seconds.
# Ctrl-C stops everything it started.
#
#   ./scripts/run.sh                       the self-contained demo
#   ./scripts/run.sh --upstream wss://...  the translator against a real relay
#
# Environment: KESTRELIX_DEMO_RATE (messages/s of the local relay, default 200),
# KESTRELIX_DEMO_SECONDS (stop by itself after that many seconds; default: run
# until Ctrl-C), KESTRELIX_DEMO_DIR (where state and logs go; default: a new
# temporary directory, kept at the end), KESTRELIX_BUILD_DIR (an existing build
# directory to use instead of configuring build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

upstream=""
while (($#)); do
  case $1 in
    --upstream) upstream=${2:?--upstream needs a URL}; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

. scripts/release-build.sh
release_build kestrelix-translator kestrelix-replay kestrelix-tap

work=${KESTRELIX_DEMO_DIR:-$(mktemp -d -t kestrelix-demo.XXXXXX)}
mkdir -p "$work"
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped; state and logs are in $work"
}
trap stop INT TERM EXIT

if [ -z "$upstream" ]; then
  "$bin/tools/kestrelix-replay" --generate --rate "${KESTRELIX_DEMO_RATE:-200}" \
    --listen 127.0.0.1:0 >"$work/replay.out" 2>"$work/replay.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening ' "$work/replay.out" 2>/dev/null && break
    sleep 0.1
  done
  upstream=$(sed -n 's/^listening .*url=\(ws[^ ]*\).*/\1/p' "$work/replay.out")
  [ -n "$upstream" ] || { echo "the local relay did not start; see $work/replay.log" >&2; exit 1; }
  echo "local relay: $upstream (log: $work/replay.log)"
fi

cat >"$work/config.toml" <<TOML
[logging]
level = "info"

[translator]
upstream_url = "$upstream"
cursor_path = "$work/cursor"
ipc_socket_path = "$work/events.sock"

[translator.metrics]
bind = "127.0.0.1:0"
TOML

NO_COLOR=1 "$bin/kestrelix-translator/kestrelix-translator" --config "$work/config.toml" \
  >"$work/translator.log" 2>&1 &
pids+=($!)
echo "translator: config $work/config.toml, log $work/translator.log"
# The system picks the metrics port; the translator logs the address it bound.
metrics_addr=""
for _ in $(seq 100); do
  metrics_addr=$(sed -n 's/.* metrics endpoint bound addr=\([^ ]*\).*/\1/p' "$work/translator.log")
  [ -S "$work/events.sock" ] && [ -n "$metrics_addr" ] && break
  sleep 0.1
done
if [ ! -S "$work/events.sock" ] || [ -z "$metrics_addr" ]; then
  echo "the translator did not start; see $work/translator.log" >&2
  exit 1
fi
echo "metrics: http://$metrics_addr/metrics  health: http://$metrics_addr/health"

"$bin/tools/kestrelix-tap" --socket "$work/events.sock" --pretty &
pids+=($!)

metric() {  # metric NAME: the sum of its series
  awk -v name="$1" '$1 == name || index($1, name "{") == 1 { sum += $2 }
    END { printf "%d", sum }' "$work/metrics.txt"
}
start=$SECONDS
last_emitted=0
last_time=$SECONDS
while :; do
  sleep 5
  if [ -n "${KESTRELIX_DEMO_SECONDS:-}" ] && ((SECONDS - start >= KESTRELIX_DEMO_SECONDS)); then
    break
  fi
  curl -fsS "http://$metrics_addr/metrics" >"$work/metrics.txt" 2>/dev/null || continue
  emitted=$(metric kestrelix_translator_events_emitted_total)
  now=$SECONDS
  rate=$(((emitted - last_emitted) / (now > last_time ? now - last_time : 1)))
  last_emitted=$emitted
  last_time=$now
  printf '[metrics] connected=%s events=%s (%s/s) dropped=%s parse_errors=%s lag=%ss cursor=%s\n' \
    "$(metric kestrelix_translator_upstream_connected)" "$emitted" "$rate" \
    "$(metric kestrelix_translator_events_dropped_total)" \
    "$(metric kestrelix_translator_parse_errors_total)" \
    "$(metric kestrelix_translator_upstream_lag_seconds)" \
    "$(metric kestrelix_translator_cursor_seq)" >&2
done

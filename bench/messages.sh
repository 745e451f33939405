#!/usr/bin/env bash
# Anthropic Messages through the built gateway, against its own chat path in
# the same run:
#   - load (wrk, 1 KB body, CONC connections): chat completions to the nginx
#     mock; the same request as /v1/messages, translated for the mock's chat
#     answers; and /v1/messages passed through to the mock's Anthropic
#     location. ROUNDS rounds, the three interleaved in rotating order;
#     medians and their ratios to the chat path.
#   - one fast STREAM_MB event stream (bench/relay.mjs): relayed as chat, and
#     translated into Messages events; MB/s of the upstream's bytes.
# Loopback only; stops what it started.
# Usage: bench/messages.sh [BUILD_DIR]   (env: CONC=64 DURATION=10s ROUNDS=3 STREAM_MB=100 RUNS=3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
port=${GW_PORT:-18320}
relay_gw=${RELAY_GW_PORT:-18321}
relay_up=${RELAY_UPSTREAM_PORT:-18076}
mock=${MOCK_PORT:-18080}
conc=${CONC:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
S="$here/harness/servers.sh"
run=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$S" stop mock > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT

"$S" start mock
gateway() {  # PORT UPSTREAM_BASE [ANTHROPIC_BASE]
  printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "%s"\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "warn"\n' \
    "$1" "$2" > "$run/gw-$1.yaml"
  if [ -n "${3:-}" ]; then
    printf 'upstreams:\n  - name: anthropic\n    url: "%s"\n    api: anthropic\n    models: ["claude-bench"]\n' "$3" >> "$run/gw-$1.yaml"
  fi
  "$build/corvanth" -c "$run/gw-$1.yaml" > "$run/gw-$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/health" && break; sleep 0.1; done
}
gateway "$port" "http://127.0.0.1:$mock/v1" "http://127.0.0.1:$mock/anthropic/v1"

"$here/harness/rotate-cells.sh" "http://127.0.0.1:$port" "$conc" "$duration" "$rounds" "$run/raw.tsv" \
  "chat|/v1/chat/completions|small" "translated|/v1/messages|messages-small" "passthrough|/v1/messages|passthrough-small"

# The relay: a gateway whose only upstream is relay.mjs's.
gateway "$relay_gw" "http://127.0.0.1:$relay_up/v1"
CHUNKS=${CHUNKS:-20} node "$here/relay.mjs" "$relay_up" \
  "chat=http://127.0.0.1:$relay_gw/v1/chat/completions" "messages=http://127.0.0.1:$relay_gw/v1/messages"

#!/usr/bin/env bash
# Relay figures for the built gateway and for nginx as a plain reverse proxy
# (buffering off) in front of the same upstream: throughput of one fast 100 MB
# event stream, and the delay each paced chunk gains on the way (no batching).
# Uses the nginx of bench/harness. Loopback only; stops what it started.
# Usage: bench/relay.sh [BUILD_DIR]   (env: STREAM_MB=100 RUNS=3 CHUNKS=100 PACE_MS=20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
port=${GW_PORT:-18311}
upstream_port=${RELAY_UPSTREAM_PORT:-18075}
run=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  PACED_PORT=$upstream_port "$here/harness/servers.sh" stop proxy > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT

# nginx's /paced/ location forwards to PACED_PORT: the upstream below.
PACED_PORT=$upstream_port "$here/harness/servers.sh" start proxy
printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "warn"\n' \
  "$port" "$upstream_port" > "$run/gw.yaml"
"$build/corvanth" -c "$run/gw.yaml" > "$run/gw.log" 2>&1 &
gw_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done

node "$here/relay.mjs" "$upstream_port" \
  "nginx=http://127.0.0.1:${PROXY_PORT:-18090}/paced/v1/chat/completions" \
  "corvanth=http://127.0.0.1:$port/v1/chat/completions"

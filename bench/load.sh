#!/usr/bin/env bash
# Puts the built gateway into the shared load harness (../shared/bench by
# default): the nginx mock upstream, nginx as a plain reverse proxy, and the
# Portkey peer, measured cell by cell in one run. The gateway's upstream is the
# mock and fast-local routing is off, so every request is parsed, classified,
# rewritten and forwarded remotely.
# Usage: bench/load.sh [BUILD_DIR] [OUTDIR]
# Env: BENCH_HARNESS (the harness folder), GW_PORT=18300, and the harness's own
#      knobs (DURATION, CONC, BODIES, MODES, H2, SSE; see its baseline.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-${TMPDIR:-/tmp}/corvanth-load-$(date -u +%Y%m%dT%H%M%SZ)}
harness=${BENCH_HARNESS:-$here/../../shared/bench}
port=${GW_PORT:-18300}
mock=${MOCK_PORT:-18080}
sse=${MOCK_SSE_PORT:-18081}
run=$(mktemp -d)
gw_pid=
cleanup() { [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null; rm -rf "$run"; }
trap cleanup EXIT

# Non-streaming requests go to the mock's /v1; streaming requests name the
# model "stream" ... the gateway's default upstream is the non-stream mock.
cat > "$run/gw.yaml" <<CONF
server:
  bind: "127.0.0.1:$port"
  upstream_url: "http://127.0.0.1:$mock/v1"
routing:
  fast_local_intents: []
CONF
"$build/corvanth" -c "$run/gw.yaml" > "$run/gw.log" 2>&1 &
gw_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done

mkdir -p "$out"
GW_NAME=corvanth GW_URL="http://127.0.0.1:$port" GW_PID=$gw_pid \
  MODES=${MODES:-nonstream} H2=${H2:-0} SSE=${SSE:-0} \
  "$harness/baseline.sh" "$out"
echo "results in $out (summary.md)"

#!/usr/bin/env bash
# Paced streams through the built gateway and through nginx as a plain reverse
# proxy (buffering off), in front of the same paced mock (one chunk every
# 20 ms): time to first byte at 200 and 1000 concurrent streams, and the
# gateway's resident memory per open stream. Uses bench/harness. Bounded in
# time; stops what it started.
# Memory: the gateway's peak RSS in each round against its idle RSS at the
# start, and against its RSS just before the round. Between rounds it keeps
# the upstream connections of the last round (to a mock that has since been
# restarted) until it has been idle for half a minute, and the heap they
# leave behind is not handed back before that, so later rounds start higher.
# Each concurrency is measured ROUNDS times per target, the two targets
# interleaved and the first one alternating; the medians of the rounds are
# compared (one 10 s round of the same target can differ twofold from the
# next on this machine, and at 1000 streams the start-up burst decides p99).
# Usage: bench/stream.sh [BUILD_DIR]   (env: CONCS="200 1000" DURATION=10 ROUNDS=3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
S="$here/harness/servers.sh"
port=${GW_PORT:-18310}
concs=${CONCS:-200 1000}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
export PACED_DELAY_MS=${PACED_DELAY_MS:-20} PACED_CHUNKS=${PACED_CHUNKS:-20}
run=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  "$S" stop paced proxy > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

"$S" start paced proxy
printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "warn"\n' \
  "$port" "${PACED_PORT:-18070}" > "$run/gw.yaml"
"$build/corvanth" -c "$run/gw.yaml" > "$run/gw.log" 2>&1 &
gw_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done
rss() { awk '/VmRSS/ {print $2}' "/proc/$gw_pid/status"; }
idle=$(rss)
echo "gateway idle RSS: ${idle} kB"

client="$here/harness/sse-client.mjs"
body="${BENCH_RUN_DIR:-${TMPDIR:-/tmp}/corvanth-bench}/small.json"
# Each measurement starts on a fresh paced mock: a Node process that has just
# served 10 s of streams answers the next target more slowly (its heap and
# timers), which favoured whichever target ran first.
fresh_mock() {
  "$S" stop paced > /dev/null 2>&1 || true
  "$S" start paced > /dev/null
}
# Each round prints its figures and adds them to the target's list.
nginx_round() {
  fresh_mock
  node "$client" "http://127.0.0.1:${PROXY_PORT:-18090}/paced/v1/chat/completions" --conc "$1" --duration-s "$duration" --body "$body" > "$run/nginx.out"
  echo "nginx    $(cat "$run/nginx.out")"; cat "$run/nginx.out" >> "$run/nginx.$1"
}
gateway_round() {
  fresh_mock
  node "$client" "http://127.0.0.1:$port/v1/chat/completions" --conc "$1" --duration-s "$duration" --body "$body" > "$run/gw.out" &
  local client_pid=$! r
  before=$(rss) peak=0
  while kill -0 "$client_pid" 2>/dev/null; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.2; done
  echo "corvanth $(cat "$run/gw.out")"; cat "$run/gw.out" >> "$run/gw.$1"
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for c in $concs; do
  echo "# $c concurrent paced streams (${PACED_CHUNKS} chunks x ${PACED_DELAY_MS} ms), ${duration}s, $rounds rounds"
  : > "$run/nginx.$c"; : > "$run/gw.$c"
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then nginx_round "$c"; gateway_round "$c"; else gateway_round "$c"; nginx_round "$c"; fi
    echo "corvanth peak RSS ${peak} kB: $(( (peak - idle) / c )) kB per open stream above idle at start," \
         "$(( (peak - before) / c )) kB above the RSS before this round (${before} kB)"
    if [ "$r" -eq 1 ]; then first=$(( (peak - idle) / c )); fi
  done
  for q in ttfb_p50_ms ttfb_p99_ms; do
    n=$(field "$q" < "$run/nginx.$c" | median); g=$(field "$q" < "$run/gw.$c" | median)
    echo "median $q: nginx $n corvanth $g ratio $(awk -v a="$g" -v b="$n" 'BEGIN {printf "%.2f", a / b}')"
  done
  echo "first round: ${first} kB per open stream above idle"
done

#!/usr/bin/env bash
# What the request log and the metrics cost, measured on the built gateway
# (fast-local routing off, the nginx mock as its upstream):
#   - instructions per request under callgrind: one connection, the 1 KB
#     body, N2 requests less N1 requests (so start-up cancels out), for the
#     gateway and, when BASELINE names another build, for that build too;
#   - /metrics and /requests answered with the log full (1,000 records), by
#     wrk on one connection, beside /health on the same gateway: latency p50
#     and p99.
# Loopback only; stops what it started.
# Usage: bench/observe.sh [BUILD_DIR]   (env: BASELINE, N1=500, N2=3000, DURATION=5s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
port=${GW_PORT:-18340}
mock=${MOCK_PORT:-18080}
n1=${N1:-500}
n2=${N2:-3000}
duration=${DURATION:-5s}
S="$here/harness/servers.sh"
bench_run=${BENCH_RUN_DIR:-${TMPDIR:-/tmp}/corvanth-bench}
run=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  "$S" stop mock > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
"$S" start mock
printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\n' \
  "$port" "$mock" > "$run/gw.yaml"
url="http://127.0.0.1:$port/v1/chat/completions"

wait_up() {
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && return 0; sleep 0.1; done
  echo "the gateway did not start" >&2
  return 1
}
# Sends N 1 KB chat requests on one connection.
send() { h2load --h1 -n "$1" -c 1 -d "$bench_run/small.json" -H 'content-type: application/json' "$url" > /dev/null; }

# Instructions of the whole gateway process for N requests.
instructions() {  # BINARY N
  valgrind --tool=callgrind --callgrind-out-file="$run/cg.out" "$1" -c "$run/gw.yaml" > /dev/null 2>&1 &
  gw_pid=$!
  wait_up
  send "$2"
  kill -INT "$gw_pid"
  wait "$gw_pid" || true
  gw_pid=
  awk '/^(summary|totals):/ {print $2; exit}' "$run/cg.out"
}

per_request() {  # NAME BINARY
  local a b
  a=$(instructions "$2" "$n1")
  b=$(instructions "$2" "$n2")
  echo "| $1 | $a | $b | $(( (b - a) / (n2 - n1) )) |"
}
echo "Instructions per request (callgrind, 1 KB body, one connection)"
echo "| build | Ir at $n1 requests | Ir at $n2 requests | per request |"
echo "|---|---|---|---|"
per_request corvanth "$build/corvanth"
[ -n "${BASELINE:-}" ] && per_request before "$BASELINE"

echo
echo "Answers with the request log full (wrk, one connection, $duration)"
"$build/corvanth" -c "$run/gw.yaml" > /dev/null 2>&1 &
gw_pid=$!
wait_up
send 1100
echo "| path | records | requests/s | p50 ms | p99 ms |"
echo "|---|---|---|---|---|"
for path in /health /metrics "/requests?limit=1000"; do
  records=$(curl -s "http://127.0.0.1:$port/requests" | grep -o '"id":' | wc -l)
  wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:$port$path" |
    awk -v p="$path" -v n="$records" '
      /Requests\/sec/ {rps = $2}
      $1 == "50.000%" || $1 == "50%" {p50 = $2}
      $1 == "99.000%" || $1 == "99%" {p99 = $2}
      function ms(v) { if (v ~ /us$/) return sprintf("%.3f", v / 1000); if (v ~ /ms$/) return sprintf("%.3f", v + 0); return sprintf("%.3f", v * 1000) }
      END {printf "| %s | %s | %.0f | %s | %s |\n", p, n, rps, ms(p50), ms(p99)}'
done

#!/usr/bin/env bash
# Instructions per request under callgrind, the gateway beside nginx as a
# plain reverse proxy, both in front of the nginx mock: one connection, the
# 1 KB chat body, the count after N2 requests less the count after N1, over
# N2 - N1 (so start-up and shutdown cancel out). Also the heap allocations
# per request, by the same difference. BASELINE names another build of the
# gateway to measure too. Loopback only; stops what it started.
# LIMITS=1 sends every request with a profile's key, the profile limited in
# every way (limits never reached): the cost of checking and reconciling
# them (a BASELINE that knows no limits only authenticates).
# Usage: bench/instructions.sh [BUILD_DIR]   (env: BASELINE, LIMITS, N1=500, N2=3000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
port=${GW_PORT:-18341}
proxy_port=${PROXY_PORT:-18391}
mock=${MOCK_PORT:-18080}
n1=${N1:-500}
n2=${N2:-3000}
S="$here/harness/servers.sh"
bench_run=${BENCH_RUN_DIR:-${TMPDIR:-/tmp}/corvanth-bench}
run=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  "$S" stop mock > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
"$S" start mock > /dev/null
printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\n' \
  "$port" "$mock" > "$run/gw.yaml"
# The reverse proxy of servers.sh, in one process (no master) so that
# callgrind sees the worker.
sed -e "s#@RUN@#$run#g" -e "s#@MOCK_PORT@#$mock#g" -e "s#@PROXY_PORT@#$proxy_port#g" -e "s#@PACED_PORT@#1#g" \
  "$here/harness/nginx-proxy.conf.in" > "$run/proxy.conf"
printf 'daemon off;\nmaster_process off;\n' | cat - "$run/proxy.conf" > "$run/proxy-one.conf"
mkdir -p "$run/logs"

wait_up() {  # URL
  for _ in $(seq 300); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2
  return 1
}
auth=()
if [ -n "${LIMITS:-}" ]; then
  printf 'api_key_profiles:\n  - name: bench\n    key: "k-bench"\n    chain: []\n    limits: {requests_per_minute: 1000000000, tokens_per_minute: 1000000000000, max_in_flight: 64, budget_tokens: 1000000000000000, models: {"gpt-4o-mini": {requests_per_minute: 1000000000}}}\n' >> "$run/gw.yaml"
  auth=(-H 'authorization: Bearer k-bench')
fi
send() { h2load --h1 -n "$2" -c 1 -d "$bench_run/small.json" -H 'content-type: application/json' "${auth[@]}" "$1" > /dev/null; }

# The callgrind totals (instructions, then malloc calls) of a server that
# answered N requests.  NAME N
measure() {
  local out="$run/cg.out" url
  if [ "$1" = nginx ]; then
    valgrind --tool=callgrind --callgrind-out-file="$out" nginx -p "$run" -c "$run/proxy-one.conf" -e "$run/proxy-error.log" > /dev/null 2>&1 &
    url="http://127.0.0.1:$proxy_port"
  else
    valgrind --tool=callgrind --callgrind-out-file="$out" "$1" -c "$run/gw.yaml" > /dev/null 2>&1 &
    url="http://127.0.0.1:$port"
  fi
  pid=$!
  wait_up "$url/health"
  send "$url/v1/chat/completions" "$2"
  kill -INT "$pid"
  wait "$pid" || true
  pid=
  local ir mallocs
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
  # Calls into malloc, from the call lines that name it.
  mallocs=$(awk '/^cfn=/ { m = ($0 ~ /[ )]malloc$/) || ($0 ~ /^cfn=\([0-9]+\)$/ && seen[$0]); if ($0 ~ /[ )]malloc$/) { split($0, a, " "); seen[a[1]] = 1 } next }
                 /^calls=/ { if (m) { split($0, c, "[= ]"); n += c[2] } } END { print n + 0 }' "$out")
  echo "$ir $mallocs"
}

row() {  # NAME BINARY
  local a b
  read -r a_ir a_m < <(measure "$2" "$n1")
  read -r b_ir b_m < <(measure "$2" "$n2")
  echo "| $1 | $(( (b_ir - a_ir) / (n2 - n1) )) | $(( (b_m - a_m) / (n2 - n1) )) |"
}
echo "Per request (callgrind, 1 KB body, one connection, $n2 less $n1 requests)"
echo "| server | instructions | heap allocations |"
echo "|---|---|---|"
row corvanth "$build/corvanth"
[ -n "${BASELINE:-}" ] && row before "$BASELINE"
row "nginx reverse proxy" nginx

#!/usr/bin/env bash
# The cost of limits under load: three gateways of one build in front of the
# nginx mock, every request with a profile's key: the profile without limits,
# limited in memory, and limited in Redis (Debian's redis-server, started here
# on a loopback port). The limits are never reached: the cost of checking,
# reserving and settling them. wrk drives one cell at a time, the three
# targets interleaved with the order rotated every round; the table gives
# each target's median rps and p50, and their ratios to the unlimited one.
# Loopback only; stops what it started.
# Usage: bench/limits.sh [BUILD_DIR] [OUTDIR]
# Env: GW_PORT=18320 (three ports from it), REDIS_PORT=18379, DURATION=10s,
#      CONC="1 64", ROUNDS=3
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-${TMPDIR:-/tmp}/corvanth-limits-$(date -u +%Y%m%dT%H%M%SZ)}
port=${GW_PORT:-18320}
redis_port=${REDIS_PORT:-18379}
mock=${MOCK_PORT:-18080}
concs=${CONC:-1 64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
S="$here/harness/servers.sh"
run=$(mktemp -d)
pids=()
redis_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null
  "$S" stop mock > /dev/null 2>&1 || true
  cp "$run"/*.log "$out/" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$out"
: > "$out/raw.tsv"

"$S" start mock > /dev/null
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$run" > "$run/redis.log" 2>&1 &
redis_pid=$!

limits='{requests_per_minute: 1000000000, tokens_per_minute: 1000000000000, max_in_flight: 1000, budget_tokens: 1000000000000000, models: {"gpt-4o-mini": {requests_per_minute: 1000000000}}}'
start_gateway() {  # NAME PORT [LIMITS] [STATE]
  {
    printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\n' "$2" "$mock"
    printf 'api_key_profiles:\n  - name: bench\n    key: "k-bench"\n    chain: []\n'
    [ -n "${3:-}" ] && printf '    limits: %s\n' "$3"
    [ -n "${4:-}" ] && printf 'state: %s\n' "$4"
  } > "$run/$1.yaml"
  "$build/corvanth" -c "$run/$1.yaml" > "$run/$1.log" 2>&1 &
  pids+=($!)
}
start_gateway none "$port"
start_gateway memory "$((port + 1))" "$limits"
start_gateway redis "$((port + 2))" "$limits" "{backend: redis, redis_url: \"redis://127.0.0.1:$redis_port\"}"
for p in "$port" "$((port + 1))" "$((port + 2))"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$p/health" && break; sleep 0.1; done
done
# Every worker's connection to Redis is up.
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$((port + 2))/stats" | grep -q '"reachable":true' && break
  sleep 0.1
done
targets=("none|http://127.0.0.1:$port/v1/chat/completions" "memory|http://127.0.0.1:$((port + 1))/v1/chat/completions"
         "redis|http://127.0.0.1:$((port + 2))/v1/chat/completions")
n=${#targets[@]}
for c in $concs; do
  for r in $(seq 0 $((rounds - 1))); do
    for i in $(seq 0 $((n - 1))); do
      IFS='|' read -r name url <<< "${targets[$(( (i + r) % n ))]}"
      EXTRA_HEADERS="Authorization: Bearer k-bench" "$here/harness/wrk-cell.sh" "$name" "$url" small "$c" "$duration" "$out/raw.tsv" > /dev/null ||
        echo "run failed: $name $c" >&2
    done
  done
done

awk -F'\t' '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { split($5, kv, " "); rps = ""; p50 = ""
    for (i in kv) { split(kv[i], p, "="); if (p[1] == "rps") rps = p[2]; if (p[1] == "p50_ms") p50 = p[2] }
    R[$4, $2] = R[$4, $2] " " rps; P[$4, $2] = P[$4, $2] " " p50; C[$4] = 1 }
  END {
    print "| conns | none rps | memory rps | redis rps | memory/none | redis/none | none p50 ms | memory p50 ms | redis p50 ms | redis p50 added ms |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (c in C) {
      a = median(R[c, "none"]); m = median(R[c, "memory"]); d = median(R[c, "redis"])
      pa = median(P[c, "none"]); pm = median(P[c, "memory"]); pd = median(P[c, "redis"])
      printf "| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.3f | %.3f | %.3f | %+.3f |\n", c, a, m, d, m / a, d / a, pa, pm, pd, pd - pa
    }
  }' "$out/raw.tsv" | tee "$out/summary.md"
# Every answer was a 200: a refusal or a failure would make the figures meaningless.
if grep -v 'errors=0' "$out/raw.tsv" > /dev/null; then echo "some cells had errors: $out/raw.tsv" >&2; fi

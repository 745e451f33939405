#!/usr/bin/env bash
# The built gateway in the shared load harness (../shared/bench by default):
# the nginx mock upstream (direct), nginx as a plain reverse proxy, and the
# Portkey peer, cell by cell in one run with the harness's run.sh (wrk). The
# gateway's upstream is the mock and fast-local routing is off, so every
# request is parsed, classified, rewritten and forwarded remotely.
#
# Portkey runs last in every cell and the next cell waits until it has worked
# off its backlog: at 16 and 64 connections it is still answering queued
# requests (p99 of seconds) after wrk stops, and whatever ran next would be
# measured on a busy machine. (The harness's baseline.sh rotates the order but
# keeps it cyclic, so a fourth target always follows Portkey.)
#
# This machine's neighbours come and go: one 10 s measurement of the same
# target can differ twofold from the next. So each cell measures direct, nginx
# and the gateway ROUNDS times, interleaved, with the order rotated every
# round (as the harness's baseline.sh does), then Portkey ROUNDS times; the
# table gives each target's median and the ratios of the medians, and the
# gateway/nginx ratio of every round beside them.
#
# Usage: bench/load.sh [BUILD_DIR] [OUTDIR]
# Env: BENCH_HARNESS, GW_PORT=18300, DURATION=10s, CONC="1 16 64", BODIES="small large", ROUNDS=3
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-${TMPDIR:-/tmp}/corvanth-load-$(date -u +%Y%m%dT%H%M%SZ)}
harness=${BENCH_HARNESS:-$here/../../shared/bench}
port=${GW_PORT:-18300}
mock=${MOCK_PORT:-18080}
proxy=${PROXY_PORT:-18090}
portkey=${PORTKEY_PORT:-18787}
concs=${CONC:-1 16 64}
bodies=${BODIES:-small large}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
S="$harness/scripts/servers.sh"
run=$(mktemp -d)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  "$S" stop mock proxy portkey > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$out"
: > "$out/raw.tsv"

"$S" start mock proxy portkey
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
pk_pid=$("$S" pid portkey)

# CPU ticks (user + system) of a process and its threads.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Waits (up to 60 s) until Portkey uses less than 2% of a core.
settle() {
  local a b
  for _ in $(seq 120); do
    a=$(ticks "$pk_pid"); sleep 0.5; b=$(ticks "$pk_pid")
    [ $((b - a)) -le 1 ] && return
  done
}

PK="x-portkey-provider: openai;;x-portkey-custom-host: http://127.0.0.1:$mock/v1"
fast=("direct|http://127.0.0.1:$mock|" "nginx|http://127.0.0.1:$proxy|" "corvanth|http://127.0.0.1:$port|")
measure() {
  local name base headers
  IFS='|' read -r name base headers <<< "$1"
  NAME=$name HEADERS=$headers CONC=$2 BODIES=$3 MODES=nonstream DURATION=$duration SMOKE=0 \
    OUT="$out/raw.tsv" "$harness/run.sh" "$base" > /dev/null 2>&1 || echo "run failed: $name $3 $2" >&2
}
for c in $concs; do
  for b in $bodies; do
    for r in $(seq 0 $((rounds - 1))); do
      for i in 0 1 2; do measure "${fast[$(( (i + r) % 3 ))]}" "$c" "$b"; done
    done
    for _ in $(seq "$rounds"); do
      measure "portkey|http://127.0.0.1:$portkey|$PK" "$c" "$b"
      settle
    done
  done
done

# One row per cell: each target's median rps and p50, the gateway's ratios of
# the medians, and its rps ratio to nginx in each round.
awk -F'\t' '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { split($6, kv, " "); rps = ""; p50 = "";
    for (i in kv) { split(kv[i], p, "="); if (p[1] == "rps") rps = p[2]; if (p[1] == "p50_ms") p50 = p[2]; }
    key = $3 " " $5; R[key, $2] = R[key, $2] " " rps; P[key, $2] = P[key, $2] " " p50
    if ($2 == "nginx" || $2 == "corvanth") { k = key SUBSEP $2; N[k]++; V[k, N[k]] = rps }
    if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    printf "| body conc | direct rps | nginx rps | nginx p50 ms | corvanth rps | corvanth p50 ms | portkey rps | corvanth/nginx rps | corvanth/nginx p50 | corvanth/portkey rps | corvanth/nginx rps by round |\n"
    printf "|---|---|---|---|---|---|---|---|---|---|---|\n"
    for (i = 0; i < n; i++) { k = order[i]
      d = median(R[k, "direct"]); nr = median(R[k, "nginx"]); np = median(P[k, "nginx"])
      cr = median(R[k, "corvanth"]); cp = median(P[k, "corvanth"]); pr = median(R[k, "portkey"])
      rounds = ""
      for (j = 1; j <= N[k SUBSEP "corvanth"] && j <= N[k SUBSEP "nginx"]; j++)
        rounds = rounds sprintf("%s%.2f", j > 1 ? " " : "", V[k SUBSEP "corvanth", j] / V[k SUBSEP "nginx", j])
      printf "| %s | %.1f | %.1f | %.3f | %.1f | %.3f | %.1f | %.2f | %.2f | %.1f | %s |\n", k, d, nr, np, cr, cp, pr,
        cr / nr, cp / np, cr / pr, rounds } }' "$out/raw.tsv" | tee "$out/summary.md"
echo "results in $out"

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
# Usage: bench/load.sh [BUILD_DIR] [OUTDIR]
# Env: BENCH_HARNESS, GW_PORT=18300, DURATION=10s, CONC="1 16 64", BODIES="small large"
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
targets=("direct|http://127.0.0.1:$mock|" "nginx|http://127.0.0.1:$proxy|" "corvanth|http://127.0.0.1:$port|"
         "portkey|http://127.0.0.1:$portkey|$PK")
for c in $concs; do
  for b in $bodies; do
    for t in "${targets[@]}"; do
      IFS='|' read -r name base headers <<< "$t"
      NAME=$name HEADERS=$headers CONC=$c BODIES=$b MODES=nonstream DURATION=$duration SMOKE=0 \
        OUT="$out/raw.tsv" "$harness/run.sh" "$base" > /dev/null 2>&1 || echo "run failed: $name $b $c" >&2
    done
    settle
  done
done

# One row per cell: each target's rps and p50, and the gateway's ratios.
awk -F'\t' '
  { split($6, kv, " "); rps = ""; p50 = "";
    for (i in kv) { split(kv[i], p, "="); if (p[1] == "rps") rps = p[2]; if (p[1] == "p50_ms") p50 = p[2]; }
    key = $3 " " $5; R[key, $2] = rps; P[key, $2] = p50; if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    printf "| body conc | direct rps | nginx rps | nginx p50 ms | corvanth rps | corvanth p50 ms | portkey rps | corvanth/nginx rps | corvanth/nginx p50 | corvanth/portkey rps |\n"
    printf "|---|---|---|---|---|---|---|---|---|---|\n"
    for (i = 0; i < n; i++) { k = order[i];
      printf "| %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %.1f |\n", k, R[k,"direct"], R[k,"nginx"], P[k,"nginx"],
        R[k,"corvanth"], P[k,"corvanth"], R[k,"portkey"], R[k,"corvanth"] / R[k,"nginx"], P[k,"corvanth"] / P[k,"nginx"],
        R[k,"corvanth"] / R[k,"portkey"] } }' "$out/raw.tsv" | tee "$out/summary.md"
echo "results in $out"

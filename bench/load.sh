#!/usr/bin/env bash
# The built gateway under load, beside the references measured in the same
# run (bench/harness): the nginx mock upstream (direct), nginx as a plain
# reverse proxy, and the Portkey gateway as a peer when it is installed
# (bench/harness/servers.sh install-peer; skipped otherwise). wrk drives one
# cell at a time. The gateway's upstream is the mock and fast-local routing is
# off, so every request is parsed, classified, rewritten and forwarded.
#
# The peer runs last in every cell and the next cell waits until it has worked
# off its backlog: at 16 and 64 connections it is still answering queued
# requests after wrk stops, and whatever ran next would be measured on a busy
# machine.
#
# This machine's neighbours come and go: one 10 s measurement of the same
# target can differ twofold from the next. So each cell measures direct, nginx
# and the gateway ROUNDS times, interleaved, with the order rotated every
# round, then the peer ROUNDS times; the table gives each target's median and
# the ratios of the medians, and the gateway/nginx ratio of every round.
# BASELINE names a second build of the gateway (another commit) to measure in
# the same rounds as "before" (for example BASELINE=/tmp/old/build/corvanth).
#
# Usage: bench/load.sh [BUILD_DIR] [OUTDIR]
# Env: GW_PORT=18300, DURATION=10s, CONC="1 16 64", BODIES="small large", ROUNDS=3, BASELINE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-${TMPDIR:-/tmp}/corvanth-load-$(date -u +%Y%m%dT%H%M%SZ)}
port=${GW_PORT:-18300}
before_port=$((port + 1))
mock=${MOCK_PORT:-18080}
proxy=${PROXY_PORT:-18090}
peer=${PEER_PORT:-18787}
concs=${CONC:-1 16 64}
bodies=${BODIES:-small large}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
S="$here/harness/servers.sh"
run=$(mktemp -d)
gw_pid=
before_pid=
use_peer=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  [ -n "$before_pid" ] && kill "$before_pid" 2>/dev/null
  "$S" stop mock proxy peer > /dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$out"
: > "$out/raw.tsv"

"$S" start mock proxy
if "$S" has-peer; then "$S" start peer && use_peer=1; else echo "peer gateway not installed: skipped"; fi
start_gateway() {  # BINARY PORT
  printf 'server:\n  bind: "127.0.0.1:%s"\n  upstream_url: "http://127.0.0.1:%s/v1"\nrouting:\n  fast_local_intents: []\n' \
    "$2" "$mock" > "$run/gw-$2.yaml"
  "$1" -c "$run/gw-$2.yaml" > "$run/gw-$2.log" 2>&1 &
  echo $!
}
gw_pid=$(start_gateway "$build/corvanth" "$port")
targets=("direct|http://127.0.0.1:$mock/v1/chat/completions" "nginx|http://127.0.0.1:$proxy/v1/chat/completions"
         "corvanth|http://127.0.0.1:$port/v1/chat/completions")
if [ -n "${BASELINE:-}" ]; then
  before_pid=$(start_gateway "$BASELINE" "$before_port")
  targets+=("before|http://127.0.0.1:$before_port/v1/chat/completions")
fi
for p in $port ${BASELINE:+$before_port}; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$p/health" && break; sleep 0.1; done
done

# CPU ticks (user + system) of a process and its threads.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Waits (up to 60 s) until the peer uses less than 2% of a core.
settle() {
  local pid a b
  pid=$("$S" pid peer)
  for _ in $(seq 120); do
    a=$(ticks "$pid"); sleep 0.5; b=$(ticks "$pid")
    [ $((b - a)) -le 1 ] && return
  done
}

measure() {  # NAME|URL CONC BODY [EXTRA_HEADERS]
  local name url
  IFS='|' read -r name url <<< "$1"
  EXTRA_HEADERS=${4:-} "$here/harness/wrk-cell.sh" "$name" "$url" "$3" "$2" "$duration" "$out/raw.tsv" > /dev/null ||
    echo "run failed: $name $3 $2" >&2
}
n=${#targets[@]}
for c in $concs; do
  for b in $bodies; do
    for r in $(seq 0 $((rounds - 1))); do
      for i in $(seq 0 $((n - 1))); do measure "${targets[$(( (i + r) % n ))]}" "$c" "$b"; done
    done
    if [ -n "$use_peer" ]; then
      for _ in $(seq "$rounds"); do
        measure "peer|http://127.0.0.1:$peer/v1/chat/completions" "$c" "$b" \
          "x-portkey-provider: openai;;x-portkey-custom-host: http://127.0.0.1:$mock/v1"
        settle
      done
    fi
  done
done

# One row per cell: each target's median rps and p50, the gateway's ratios of
# the medians (to nginx, to the peer, and the baseline's to nginx), and its
# rps ratio to nginx in each round. "-" where a target was not measured.
awk -F'\t' '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    if (n == 0) return 0
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function ratio(a, b) { return b > 0 && a > 0 ? sprintf("%.2f", a / b) : "-" }
  function num(v, f) { return v > 0 ? sprintf(f, v) : "-" }
  { split($5, kv, " "); rps = ""; p50 = "";
    for (i in kv) { split(kv[i], p, "="); if (p[1] == "rps") rps = p[2]; if (p[1] == "p50_ms") p50 = p[2]; }
    key = $3 " " $4; R[key, $2] = R[key, $2] " " rps; P[key, $2] = P[key, $2] " " p50
    if ($2 == "nginx" || $2 == "corvanth") { k = key SUBSEP $2; N[k]++; V[k, N[k]] = rps }
    if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
  END {
    printf "| body conc | direct rps | nginx rps | nginx p50 ms | corvanth rps | corvanth p50 ms | before rps | before p50 ms | peer rps | corvanth/nginx rps | corvanth/nginx p50 | before/nginx rps | corvanth/peer rps | corvanth/nginx rps by round |\n"
    printf "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
    for (i = 0; i < n; i++) { k = order[i]
      d = median(R[k, "direct"]); nr = median(R[k, "nginx"]); np = median(P[k, "nginx"])
      cr = median(R[k, "corvanth"]); cp = median(P[k, "corvanth"]); pr = median(R[k, "peer"])
      br = median(R[k, "before"]); bp = median(P[k, "before"])
      rounds = ""
      for (j = 1; j <= N[k SUBSEP "corvanth"] && j <= N[k SUBSEP "nginx"]; j++)
        rounds = rounds sprintf("%s%.2f", j > 1 ? " " : "", V[k SUBSEP "corvanth", j] / V[k SUBSEP "nginx", j])
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", k, num(d, "%.1f"),
        num(nr, "%.1f"), num(np, "%.3f"), num(cr, "%.1f"), num(cp, "%.3f"), num(br, "%.1f"), num(bp, "%.3f"),
        num(pr, "%.1f"), ratio(cr, nr), ratio(cp, np), ratio(br, nr), ratio(cr, pr), rounds } }' "$out/raw.tsv" | tee "$out/summary.md"
echo "results in $out"

#!/usr/bin/env bash
# One load cell with wrk: POSTs a request body to a loopback chat-completions
# URL and appends a line to a TSV file:
#   time  NAME  BODY  CONC  RESULT requests=.. rps=.. p50_ms=.. p99_ms=.. errors=..
# Usage: wrk-cell.sh NAME URL BODY CONC DURATION OUT   (env: EXTRA_HEADERS, STREAM=1)
# BODY names a body in the run directory servers.sh fills: small, large,
# messages-small, passthrough-small, responses-small or
# responses-passthrough-small.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=${BENCH_RUN_DIR:-${TMPDIR:-/tmp}/corvanth-bench}
name=$1 url=$2 body=$3 conc=$4 duration=$5 out=$6
[[ $url =~ ^http://127\.[0-9.]+(:[0-9]+)?/ ]] || { echo "loopback URLs only: $url" >&2; exit 2; }
[ -f "$run/responses.inc" ] || node "$here/bodies.mjs" "$run"
result=$(BODY_FILE="$run/$body.json" timeout $(( ${duration%s} + 30 )) \
  wrk -t1 -c"$conc" -d"$duration" --timeout 10s -s "$here/post.lua" "$url" | grep '^RESULT' ||
  echo "RESULT requests=0 rps=0 p50_ms=nan p99_ms=nan errors=wrk-failed")
printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$name" "$body" "$conc" "$result" >> "$out"
echo "$name $body $conc $result"

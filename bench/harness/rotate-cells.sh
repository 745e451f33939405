#!/usr/bin/env bash
# Load cells (wrk-cell.sh) for several targets of one gateway, ROUNDS rounds
# with the targets in rotating order, then each target's median rps and its
# ratio to the first target's.
# Usage: rotate-cells.sh BASE CONC DURATION ROUNDS OUT NAME|PATH|BODY...
#   BASE: the gateway's loopback URL ("http://127.0.0.1:PORT"); OUT: the TSV file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$1 conc=$2 duration=$3 rounds=$4 out=$5
shift 5
targets=("$@")
n=${#targets[@]}
: > "$out"
for r in $(seq 0 $((rounds - 1))); do
  for i in $(seq 0 $((n - 1))); do
    IFS='|' read -r name path body <<< "${targets[$(( (i + r) % n ))]}"
    "$here/wrk-cell.sh" "$name" "$base$path" "$body" "$conc" "$duration" "$out" > /dev/null
  done
done
first=${targets[0]%%|*}
echo "# $conc connections, ${duration} per cell, $rounds rounds: median rps (ratio to $first)"
names=$(printf '%s\n' "${targets[@]}" | cut -d'|' -f1 | tr '\n' ' ')
awk -F'\t' -v names="$names" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { split($5, kv, " "); for (i in kv) { split(kv[i], p, "="); if (p[1] == "rps") R[$2] = R[$2] " " p[2]; if (p[1] == "errors") E[$2] += p[2] } }
  END { k = split(names, N, " "); c = median(R[N[1]])
        for (i = 1; i <= k; i++) {
          m = median(R[N[i]])
          printf "%-12s %9.1f rps  errors %d", N[i], m, E[N[i]]
          if (i > 1) printf "  %.2fx %s", m / c, N[1]
          printf "\n"
        } }' "$out"

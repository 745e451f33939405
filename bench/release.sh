#!/usr/bin/env bash
# Memory given back after a burst (about 30 s): 300 concurrent 2 MiB answers
# on kept connections, in a few rounds, then resident memory sampled every
# 500 ms; it must fall under a bound within a time after the load's end.
# Loopback only; stops what it started.
# Usage: bench/release.sh [BUILD_DIR]   (env: CONCURRENCY=300 ROUNDS=3 ANSWER_MB=2 BOUND_MB=100 WITHIN_S=10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
ulimit -n 65536 2>/dev/null || true
exec node "$here/release.mjs" "$build/corvanth"

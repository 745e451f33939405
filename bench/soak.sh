#!/usr/bin/env bash
# Soak with faults (about 5 minutes by default): bench/soak.sh [BUILD_DIR]
# Env: DURATION (seconds of load, default 300), CONC (clients, default 200),
# WARMUP (seconds of load before the memory level is taken, default 30).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
ulimit -n 65536 2>/dev/null || true
exec node "$here/soak.mjs" "$build/corvanth"

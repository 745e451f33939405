#!/usr/bin/env bash
# Hostile clients and upstreams (about 2 minutes by default): bench/attack.sh [BUILD_DIR]
# Env: DURATION (seconds, default 120), RSS_BOUND_MB (default 256),
# ONLY (comma list of nonReaders,resets,huge,idle,models,translated,pool,loop), WRAP (a program the
# gateway runs under, e.g. "gdb -batch -ex run -ex bt --args").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
ulimit -n 65536 2>/dev/null || true
exec node "$here/attack.mjs" "$build/corvanth"

#!/usr/bin/env bash
# A 12 MB configuration reloaded (a save, then POST /admin/reload) while
# /health is asked: how long each reload takes and the longest /health
# answer meanwhile. Usage: bench/reload.sh [BUILD_DIR]   (env: UPSTREAMS=20000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
exec node "$here/reload.mjs" "$build/corvanth"

#!/usr/bin/env bash
# Starts and stops the benchmarks' own servers, each by the process id kept in
# the run directory (never by name). All listen on loopback.
#
#   servers.sh start|stop NAME...   NAME: mock, proxy, paced, peer
#   servers.sh pid NAME             the process id of a running server
#   servers.sh has-peer             exit 0 when the peer gateway is installed
#   servers.sh install-peer         npm-installs the peer gateway into bench/.cache
#
# mock: nginx answering chat completions with canned bodies (MOCK_PORT=18080).
# proxy: nginx as a plain reverse proxy in front of mock and paced (PROXY_PORT=18090).
# paced: the paced event-stream upstream (PACED_PORT=18070, PACED_CHUNKS=20,
#   PACED_DELAY_MS=50, PACED_FIRST_MS=0).
# peer: the Portkey gateway (PEER_PORT=18787, PEER_VERSION=1.15.2), optional.
# The run directory is BENCH_RUN_DIR (default ${TMPDIR:-/tmp}/corvanth-bench);
# it also holds the request bodies (small.json, large.json).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=${BENCH_RUN_DIR:-${TMPDIR:-/tmp}/corvanth-bench}
: "${MOCK_PORT:=18080}" "${PROXY_PORT:=18090}" "${PACED_PORT:=18070}" "${PEER_PORT:=18787}"
: "${PACED_CHUNKS:=20}" "${PACED_DELAY_MS:=50}" "${PACED_FIRST_MS:=0}" "${PEER_VERSION:=1.15.2}"
peer_dir=${PEER_DIR:-$here/../.cache/peer}
peer_main=$peer_dir/node_modules/@portkey-ai/gateway/build/start-server.js
mkdir -p "$run"
[ -f "$run/responses.inc" ] || node "$here/bodies.mjs" "$run"

wait_http() {
  for _ in $(seq 200); do curl -s -o /dev/null --max-time 1 "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2
  return 1
}
alive() { [ -f "$run/$1.pid" ] && kill -0 "$(cat "$run/$1.pid")" 2> /dev/null; }

start_nginx() {  # NAME PORT
  sed -e "s#@RUN@#$run#g" -e "s#@MOCK_PORT@#$MOCK_PORT#g" -e "s#@PROXY_PORT@#$PROXY_PORT#g" \
      -e "s#@PACED_PORT@#$PACED_PORT#g" "$here/nginx-$1.conf.in" > "$run/$1.conf"
  nginx -p "$run" -c "$run/$1.conf" -e "$run/$1-error.log"
  wait_http "http://127.0.0.1:$2/health"
}

start() {
  alive "$1" && return 0
  case "$1" in
    mock) start_nginx mock "$MOCK_PORT" ;;
    proxy) start_nginx proxy "$PROXY_PORT" ;;
    paced)
      node "$here/paced-mock.mjs" --port "$PACED_PORT" --chunks "$PACED_CHUNKS" --delay-ms "$PACED_DELAY_MS" \
        --first-ms "$PACED_FIRST_MS" > "$run/paced.log" 2>&1 &
      echo $! > "$run/paced.pid"
      wait_http "http://127.0.0.1:$PACED_PORT/health" ;;
    peer)
      [ -f "$peer_main" ] || { echo "the peer gateway is not installed (servers.sh install-peer)" >&2; return 1; }
      NODE_ENV=production node -r "$here/peer-preload.cjs" "$peer_main" --port="$PEER_PORT" --headless \
        > "$run/peer.log" 2>&1 &
      echo $! > "$run/peer.pid"
      wait_http "http://127.0.0.1:$PEER_PORT/" ;;
    *) echo "unknown server: $1" >&2; return 2 ;;
  esac
}

stop() {
  [ -f "$run/$1.pid" ] || return 0
  local pid
  pid=$(cat "$run/$1.pid")
  if kill -0 "$pid" 2> /dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2> /dev/null && kill -KILL "$pid"
  fi
  rm -f "$run/$1.pid"
}

cmd=${1:-}
shift || true
case "$cmd" in
  start) for s in "$@"; do start "$s"; done ;;
  stop) for s in "$@"; do stop "$s"; done ;;
  pid) cat "$run/$1.pid" ;;
  has-peer) [ -f "$peer_main" ] ;;
  install-peer)
    mkdir -p "$peer_dir"
    [ -f "$peer_dir/package.json" ] || echo '{"name":"bench-peer","private":true}' > "$peer_dir/package.json"
    (cd "$peer_dir" && npm install --no-audit --no-fund "@portkey-ai/gateway@$PEER_VERSION") ;;
  *) sed -n '2,17p' "$0"; exit 2 ;;
esac

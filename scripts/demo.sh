#!/usr/bin/env bash
# A first run that needs no model and no API key: the gateway between two
# stand-in inference servers on loopback ("local" and "remote"), a few
# requests that show its routes, and /stats at the end. Stops what it started.
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
standin="$root/tests/interop/standin.mjs"
gw_port=${DEMO_PORT:-18400}
local_port=$((gw_port + 1))
remote_port=$((gw_port + 2))
run=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$run"; }
trap cleanup EXIT

node "$standin" --name local --port "$local_port" > "$run/local.log" 2>&1 &
local_pid=$!; pids+=("$local_pid")
node "$standin" --name remote --port "$remote_port" > "$run/remote.log" 2>&1 &
pids+=($!)

cat > "$run/demo.yaml" <<CONF
server:
  bind: "127.0.0.1:$gw_port"
  upstream_url: "http://127.0.0.1:$remote_port/v1"
llm:
  endpoint: "http://127.0.0.1:$local_port/v1/chat/completions"
  model: "local-demo-model"
CONF
NO_COLOR=1 "$build/corvanth" -c "$run/demo.yaml" > "$run/gateway.log" 2>&1 &
gw_pid=$!; pids+=("$gw_pid")
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$gw_port/health" && curl -s -o /dev/null "http://127.0.0.1:$remote_port/" && break
  sleep 0.1
done

url="http://127.0.0.1:$gw_port/v1/chat/completions"
ask() {  # title, body
  echo
  echo "== $1"
  echo "   request: $2"
  printf '   answer:  '
  curl -s -N -H 'content-type: application/json' -d "$2" "$url" | head -c 2000
  echo
}
# The gateway's log lines since the last call. The gateway writes its log in
# bursts (up to 10 ms apart): wait, at most 2 s, for the line that ends the
# step (a pattern), so each step shows its own lines.
new_lines() {
  for _ in $(seq 40); do
    [ -z "${1:-}" ] && break
    tail -n "+$((seen + 1))" "$run/gateway.log" | grep -q -- "$1" && break
    sleep 0.05
  done
  tail -n "+$((seen + 1))" "$run/gateway.log" | sed 's/^/   log: /'
  seen=$(wc -l < "$run/gateway.log")
}
seen=0
echo "corvanth demo: gateway on 127.0.0.1:$gw_port, local stand-in on :$local_port, remote stand-in on :$remote_port"
new_lines "Dashboard:"
ask "A shell question is answered by the local server (fast-local routing)" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"list the files in src"}]}'
new_lines "Local LLM complete"
ask "A design question goes to the remote API" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"explain this architecture"}]}'
new_lines "Non-stream complete"
ask "A streamed answer (server-sent events, relayed chunk by chunk)" \
  '{"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"explain this architecture"}]}'
new_lines "Stream complete"
kill "$local_pid"; wait "$local_pid" 2>/dev/null || true
ask "The local stand-in is stopped: the same shell question falls back to the remote API" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"list the files in src"}]}'
new_lines "Non-stream complete"
ask "A body the gateway cannot read is refused, and the log says why" \
  '{"model":"gpt-4o","messages":[{"role":"critic","content":"hello"}]}'
new_lines "Request refused"
echo
echo "== /stats"
curl -s "http://127.0.0.1:$gw_port/stats"
echo
echo
echo "== /status/line (for Claude Code's status bar)"
curl -s "http://127.0.0.1:$gw_port/status/line"
echo
cat <<NEXT

== Next
   The dashboard, the request log and the metrics of a running gateway:
     http://127.0.0.1:8080/ (/requests, /metrics)  (this demo's gateway stops now)
   Claude Code through the gateway (README: Use with Claude Code):
     ANTHROPIC_BASE_URL=http://127.0.0.1:8080 claude
   Codex through the gateway (README: Use with Codex): a model provider in
     ~/.codex/config.toml with base_url = "http://127.0.0.1:8080/v1" and
     wire_api = "responses"
   Start it for real: make run (configuration: corvanth.yaml, else config/default.yaml)
NEXT

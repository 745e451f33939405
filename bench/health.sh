#!/usr/bin/env bash
# /health throughput of the built gateway against nginx answering the same
# body with `return 200`, on loopback, in one run: wrk over HTTP/1.1 at 64
# keep-alive connections, then h2load over h2c. Also the gateway's idle
# resident memory after start-up. Bounded in time; stops what it started.
# Usage: bench/health.sh [BUILD_DIR]   (env: DURATION=10 CONNS=64 ROUNDS=3)
set -euo pipefail
build=${1:-build}
duration=${DURATION:-10}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}
gw_port=${GW_PORT:-18200}
nginx_port=${NGINX_PORT:-18201}
nginx_h2_port=${NGINX_H2_PORT:-18202}
run=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$run"; }
trap cleanup EXIT

body='{"service":"corvanth","status":"healthy","version":"0.1.0"}'
cat > "$run/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $run/nginx.pid;
error_log $run/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$run/nginx.conf" -p "$run" &
pids+=($!)

printf 'server:\n  bind: "127.0.0.1:%s"\nlogging:\n  level: "warn"\n' "$gw_port" > "$run/gw.yaml"
"$build/corvanth" -c "$run/gw.yaml" > "$run/gw.log" 2>&1 &
gw_pid=$!
pids+=($gw_pid)

for port in "$gw_port" "$nginx_port" "$nginx_h2_port"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health" --http2-prior-knowledge 2>/dev/null && break
    curl -s -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
    sleep 0.1
  done
done
echo "gateway idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$gw_pid/status)"

wrk_rps() { wrk -t2 -c"$conns" -d"${duration}s" "http://127.0.0.1:$1/health" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() { h2load -c"$conns" -m10 -t2 -D"$duration" "http://127.0.0.1:$1/health" 2>/dev/null | awk '/^finished in/ {gsub(",", "", $4); print $4}'; }

echo "HTTP/1.1, wrk -c$conns, ${duration}s per run, alternating:"
gw_sum=0; ng_sum=0
for r in $(seq "$rounds"); do
  g=$(wrk_rps "$gw_port"); n=$(wrk_rps "$nginx_port")
  echo "  round $r: gateway $g rps, nginx $n rps"
  gw_sum=$(awk -v a="$gw_sum" -v b="$g" 'BEGIN {print a + b}'); ng_sum=$(awk -v a="$ng_sum" -v b="$n" 'BEGIN {print a + b}')
done
awk -v g="$gw_sum" -v n="$ng_sum" -v r="$rounds" 'BEGIN {printf "  mean: gateway %.0f rps, nginx %.0f rps, ratio %.2f\n", g / r, n / r, g / n}'

echo "h2c, h2load -c$conns -m10, ${duration}s per run, alternating:"
gw_sum=0; ng_sum=0
for r in $(seq "$rounds"); do
  g=$(h2_rps "$gw_port"); n=$(h2_rps "$nginx_h2_port")
  echo "  round $r: gateway $g req/s, nginx $n req/s"
  gw_sum=$(awk -v a="$gw_sum" -v b="$g" 'BEGIN {print a + b}'); ng_sum=$(awk -v a="$ng_sum" -v b="$n" 'BEGIN {print a + b}')
done
awk -v g="$gw_sum" -v n="$ng_sum" -v r="$rounds" 'BEGIN {printf "  mean: gateway %.0f req/s, nginx %.0f req/s, ratio %.2f\n", g / r, n / r, g / n}'
echo "gateway RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$gw_pid/status)"

#!/usr/bin/env bash
# Installs every Debian package needed to build, test, fuzz and benchmark
# corvanth, and the dashboard's chart library (web/, pinned by its
# package-lock.json), which the build embeds into the binary.
# Idempotent: packages already present are skipped, and apt is only asked when
# something is missing. This is the project's only install step.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libnghttp2-dev libssl-dev
  libyaml-cpp-dev libcli11-dev libfmt-dev libicu-dev libhiredis-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing and sanitizers
  clang-16 libclang-rt-16-dev
  # tooling for tests and load scripts
  python3 curl ca-certificates openssl
  # load tests: wrk, nginx as the reference server, h2load
  wrk nginx-light nghttp2-client
  # shared limits across replicas: a Redis server the tests start on loopback
  redis-server
  # the dashboard's browser test (Chromium, driven by playwright-core), and
  # promtool, which checks /metrics as Prometheus parses it
  chromium prometheus
  # the service: sd_notify, the Debian package (debhelper, lintian), and
  # systemd-analyze and man for its unit's checks
  libsystemd-dev debhelper lintian systemd man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm run the interop tests and the demo's stand-ins; the
# machine's own Node is used when there is one.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The dashboard's npm packages: installed once, again when the lock changes.
web="$(cd "$(dirname "$0")/../web" && pwd)"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
fi

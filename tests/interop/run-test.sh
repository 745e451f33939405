#!/usr/bin/env bash
# Runs one interop test file with Node, or, when something it needs is
# missing (node, a path, a command), says what and exits 77, which ctest
# reports as a skip. With CORVANTH_NO_SKIPS set (.ci/run sets it) a missing
# dependency fails the test instead.
# Usage: run-test.sh FILE [NEEDED...]   (paths relative to tests/interop)
set -u
file=$1
shift
missing=()
command -v node > /dev/null || missing+=("node")
for need in "$@"; do
  if [[ $need == */* ]]; then
    [ -e "$need" ] || missing+=("$need")
  else
    command -v "$need" > /dev/null || missing+=("$need")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED $file: missing ${missing[*]} (make test installs them)"
  if [ -n "${CORVANTH_NO_SKIPS:-}" ]; then
    echo "a skipped interop test fails here (CORVANTH_NO_SKIPS)" >&2
    exit 1
  fi
  exit 77
fi
exec node --test "$file"

#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its corpus (kept in
# fuzz/corpus/NAME, which every target must have), then merges back into the
# corpus the inputs of the run that reach code it did not: commit them.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
targets=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  targets=$((targets + 1))
  name=$(basename "$target")
  name=${name#fuzz_}
  corpus="$here/corpus/$name"
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "fuzz target $name has no corpus in fuzz/corpus/$name" >&2
    status=1
    continue
  fi
  work=$(mktemp -d)
  cp -r "$corpus/." "$work/"
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$here/" "$work" \
      > "$work.log" 2>&1; then
    tail -n 60 "$work.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work.log" || true
    before=$(ls "$corpus" | wc -l)
    "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=65536 "$corpus" "$work" > "$work.log" 2>&1 ||
      { tail -n 20 "$work.log"; status=1; }
    echo "corpus $name: $before -> $(ls "$corpus" | wc -l) inputs"
  fi
  rm -rf "$work" "$work.log"
done
if [ "$targets" -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  status=1
fi
exit $status

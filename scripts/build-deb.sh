#!/usr/bin/env bash
# Builds the Debian package with the Debian tools (dpkg-buildpackage and
# debhelper) from a copy of the sources, so that nothing is written beside
# the checkout: OUTDIR (default build-deb) ends up holding
# corvanth_<version>_amd64.deb and the build's .changes and .buildinfo.
# Usage: scripts/build-deb.sh [OUTDIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build-deb}" && cd "${1:-$root/build-deb}" && pwd)
src="$out/corvanth"
rm -rf "$src"
mkdir -p "$src"
cd "$root"
# The project's files (tracked, or new and not ignored), and the dashboard's
# chart library, which the build embeds.
if git -C "$root" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  # Tracked files deleted in the working tree are not there to copy.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$src"
else
  tar --exclude='./build*' --exclude='./web/node_modules' --exclude='./tests/interop/node_modules' -cf - . | tar -C "$src" -xf -
fi
mkdir -p "$src/web/node_modules"
cp -r web/node_modules/uplot "$src/web/node_modules/"
cd "$src"
DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -uc -us --no-sign > "$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  exit 1
}
ls "$out"/corvanth_*.deb

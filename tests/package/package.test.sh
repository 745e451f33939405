#!/usr/bin/env bash
# The Debian package as a user installs it: built with the Debian tools,
# lintian-clean, installed with dpkg into this machine, its unit verified
# and rated by systemd-analyze, the installed program run as an unprivileged
# user on a copy of the installed configuration (a free port, keys from the
# environment and from a file), reloaded with SIGHUP, stopped with SIGTERM,
# and the package purged leaving no file behind. Needs root (dpkg); a
# machine where corvanth is installed already is left alone.
# Usage: package.test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: installing a package needs root"; exit 77; fi
if dpkg-query -W -f='${Status}' corvanth 2>/dev/null | grep -q 'installed'; then
  echo "SKIP: corvanth is installed on this machine already; the test would replace it"; exit 77
fi
rm -rf "$work"
mkdir -p "$work"
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  dpkg --purge corvanth > /dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== build"
deb=$(bash "$src/scripts/build-deb.sh" "$work/deb" | tail -1)
[ -f "$deb" ] || fail "no package was built"
case "$(basename "$deb")" in corvanth_*_amd64.deb) ;; *) fail "unexpected name $(basename "$deb")" ;; esac

echo "== lintian"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error,warning "$deb" > /dev/null 2>&1 || fail "lintian reports an error or a warning"

echo "== install"
dpkg -i "$deb" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
dpkg -L corvanth > "$work/files.txt"
for f in /usr/bin/corvanth /etc/corvanth/corvanth.yaml /lib/systemd/system/corvanth.service \
         /usr/lib/systemd/user/corvanth.service /usr/share/man/man1/corvanth.1.gz \
         /usr/share/doc/corvanth/README.md.gz /usr/share/doc/corvanth/changelog.gz; do
  grep -qx "$f" "$work/files.txt" || fail "the package has no $f"
done
grep -qx /etc/corvanth/corvanth.yaml /var/lib/dpkg/info/corvanth.conffiles || fail "the configuration is no conffile"
grep -q 'bind: "127.0.0.1:' /etc/corvanth/corvanth.yaml || fail "the installed configuration is not bound to loopback"

echo "== systemd-analyze"
for unit in /lib/systemd/system/corvanth.service /usr/lib/systemd/user/corvanth.service; do
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit says: $out"
done
systemd-analyze security --offline=true /lib/systemd/system/corvanth.service > "$work/security.txt" 2>&1 || true
rating=$(sed -n 's/.*Overall exposure level for corvanth.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
[ -n "$rating" ] || { cat "$work/security.txt"; fail "no exposure rating"; }
echo "exposure $rating"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure $rating is above 2.0"

echo "== run as an unprivileged user"
run=$(mktemp -d)
chmod 755 "$run"
printf 'sk-from-file-%s\n' "$$" > "$run/upstream.key"
chmod 644 "$run/upstream.key"
{
  sed 's/bind: "127.0.0.1:8080"/bind: "127.0.0.1:0"/; /^upstreams: \[\]/d; /^api_key_profiles: \[\]/d' /etc/corvanth/corvanth.yaml
  printf 'upstreams:\n  - {name: a, url: "http://127.0.0.1:9/v1", api_key_file: upstream.key}\n'
  printf 'api_key_profiles:\n  - {name: p, key_env: CORVANTH_PACKAGE_TEST_KEY, chain: [a]}\n'
} > "$run/corvanth.yaml"
chmod 644 "$run/corvanth.yaml"
secret_env="profile-key-$$-from-env"
cd "$run"
CORVANTH_PACKAGE_TEST_KEY=$secret_env NO_COLOR=1 setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  /usr/bin/corvanth -c "$run/corvanth.yaml" > "$run/out.log" 2>&1 &
pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's|.*Dashboard: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$run/out.log")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$run/out.log"; fail "the installed program ended"; }
  sleep 0.05
done
[ -n "$port" ] || { cat "$run/out.log"; fail "the installed program did not listen"; }
[ "$(ps -o user= -p "$pid" | tr -d ' ')" = nobody ] || fail "not running as nobody"
curl -sf "http://127.0.0.1:$port/health" | grep -q '"status":"healthy"' || fail "/health"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $secret_env" -H 'content-type: application/json' \
  -d '{"model":"m","messages":[{"role":"user","content":"hi"}]}' "http://127.0.0.1:$port/v1/chat/completions")
[ "$code" = 502 ] || fail "the profile's key from the environment was not taken (status $code)"
# The key file changes: a reload reads it again.
printf 'sk-changed-%s\n' "$$" > "$run/upstream.key"
kill -HUP "$pid"
for _ in $(seq 200); do grep -q 'Configuration reloaded' "$run/out.log" && break; sleep 0.05; done
grep -q 'Configuration reloaded from .*(SIGHUP, generation 2): upstreams changed "a"' "$run/out.log" ||
  { cat "$run/out.log"; fail "SIGHUP did not reload the changed key"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { cat "$run/out.log"; fail "SIGTERM: exit status $status"; }
grep -q 'Shutdown complete' "$run/out.log" || fail "no drained shutdown"
for s in "$secret_env" "sk-from-file-$$" "sk-changed-$$"; do
  ! grep -q "$s" "$run/out.log" || fail "a key is in the log"
done
cd /
rm -rf "$run"

echo "== purge"
dpkg --purge corvanth > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
left=$(while read -r f; do if [ -e "$f" ] && [ ! -d "$f" ]; then echo "$f"; fi; done < "$work/files.txt")
[ -z "$left" ] || fail "left behind: $left"
[ ! -e /etc/corvanth ] || fail "/etc/corvanth is left"
[ ! -e /etc/systemd/system/multi-user.target.wants/corvanth.service ] || fail "the unit's enablement is left"
! ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep -q corvanth || fail "deb-systemd-helper's state is left"
echo "the package test passed"

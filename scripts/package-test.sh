#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root and runs it there.
#
#   ./scripts/package-test.sh [PACKAGE.deb]   (default: builds it with scripts/package.sh)
#
# The root is made with `debootstrap --variant=minbase bookworm` from
# debootstrap's default mirror and kept as a tarball between runs. In it:
#
#   1. without systemd: `apt-get install ./PACKAGE.deb` (dependencies come from
#      the archive); the user is made by the fallback (useradd); the packaged
#      configuration refuses to start; the installed kestrelix-translator runs
#      as that user against the installed kestrelix-replay on loopback, the
#      installed kestrelix-tap reads events as a member of the kestrelix group,
#      SIGINT stops the service with a log record; then remove (the
#      configuration and the cursor stay) and purge (both go).
#   2. with systemd and man-db: install again (the user now comes from
#      systemd-sysusers), `systemd-analyze verify` on the installed unit (its
#      manual pages included), a changed configuration survives a reinstall,
#      the unit is enabled; purge removes the unit's links too.
#
# After each purge (and `apt-get autoremove --purge`) it lists every path
# the run left behind and fails if any belongs to the package.
#
# Environment:
#   KESTRELIX_ROOT_CACHE          directory of the root tarball (default
#                                 build/package-test-cache)
#   KESTRELIX_ROOT_MAX_AGE_DAYS   make the root again when the tarball is older
#                                 (default 7)
# Needs root (debootstrap, chroot, mount) and access to Debian's archive.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase() {
  echo "== $* (at $((SECONDS - started)) s)"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "package-test.sh needs root (debootstrap, chroot, mount)"
package=kestrelix-translator

deb=${1:-}
if [ -z "$deb" ]; then
  phase "building the package"
  package_log=$(mktemp)
  ./scripts/package.sh | tee "$package_log"
  deb=$(tail -n 1 "$package_log")
  rm -f "$package_log"
fi
[ -f "$deb" ] || fail "no package at $deb"
command -v debootstrap >/dev/null || bash scripts/setup.sh

arch=$(dpkg --print-architecture)
cache=${KESTRELIX_ROOT_CACHE:-build/package-test-cache}
tarball=$cache/bookworm-minbase-$arch.tar
mkdir -p "$cache"
if [ ! -f "$tarball" ] ||
  [ -n "$(find "$tarball" -mtime +"${KESTRELIX_ROOT_MAX_AGE_DAYS:-7}")" ]; then
  phase "debootstrap --variant=minbase bookworm"
  fresh=$(mktemp -d "${TMPDIR:-/tmp}/kestrelix-debootstrap.XXXXXX")
  debootstrap --variant=minbase bookworm "$fresh" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; rm -rf --one-file-system "$fresh"; fail "debootstrap"; }
  tar -C "$fresh" -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf --one-file-system "$fresh"
fi

phase "unpacking the root"
root=$(mktemp -d "${TMPDIR:-/tmp}/kestrelix-root.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrelix-package-test.XXXXXX")
pids=()
cleanup() {
  local pid alive
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for mount in dev sys proc; do
    if mountpoint -q "$root/$mount"; then
      umount "$root/$mount" || umount -l "$root/$mount" || true
    fi
  done
  if grep -q " $root/" /proc/mounts; then
    echo "still mounted under $root; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
tar -C "$root" -xf "$tarball"
chmod 0755 "$root"  # mktemp made it 0700, which would shut every other user out
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
install -d -m 1777 "$root/tmp"
cp "$deb" "$root/tmp/"
chmod 0644 "$root/tmp/$(basename "$deb")"
debname=$(basename "$deb")

# A clean environment in the root. Background processes are started with
# `chroot "$root" "${root_env[@]}" ... &` so that $! is the process itself.
root_env=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
  DEBIAN_FRONTEND=noninteractive NO_COLOR=1)
in_root() {
  chroot "$root" "${root_env[@]}" "$@"
}
apt_in_root() {  # apt_in_root LOG ARGS...: apt-get in /tmp of the root, output in LOG
  local log=$work/$1
  shift
  in_root sh -c 'cd /tmp && exec apt-get -y -q -o Dpkg::Use-Pty=0 "$@"' apt-get "$@" >"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; fail "apt-get $*"; }
}
# Every path of the root but the ones apt, dpkg and the kernel keep to themselves.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
    -o -path ./tmp -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt \
    -o -path ./var/lib/dpkg -o -path ./var/backups \) -prune -o -print | LC_ALL=C sort) >"$1"
}
# Purges the package and its dependencies, lists what is left that the
# snapshot BEFORE did not hold, and fails if any of it is the package's.
purge_and_check() {
  local before=$1 label=$2
  apt_in_root "purge-$label.log" purge "$package"
  apt_in_root "autoremove-$label.log" autoremove --purge
  snapshot "$work/after-$label"
  comm -13 "$before" "$work/after-$label" >"$work/left-$label"
  if [ -s "$work/left-$label" ]; then
    echo "purge left these new paths:"
    sed 's/^/  /' "$work/left-$label"
  else
    echo "purge left no new path"
  fi
  if grep -q kestrelix "$work/left-$label"; then fail "purge left the package's files"; fi
  if in_root dpkg-query -W "$package" >/dev/null 2>&1; then fail "dpkg still knows the package"; fi
  echo "user and group kept (never removed): $(in_root getent passwd kestrelix || echo none)"
}

phase "apt-get update in the root"
apt_in_root update.log update

phase "install 1: ./$debname without systemd"
snapshot "$work/before-1"
apt_in_root install-1.log install --no-install-recommends "./$debname"
sed -n '/NEW packages will be installed/,/upgraded/p' "$work/install-1.log"
version=$(in_root dpkg-query -W -f='${Version}' "$package")
echo "installed: $package $version"
echo "--version: $(in_root kestrelix-translator --version)"
[ "$(in_root kestrelix-translator --version)" = "kestrelix-translator $version" ] ||
  fail "--version does not name the package's version"
user=$(in_root getent passwd kestrelix) || fail "no kestrelix user"
echo "user (useradd): $user"
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' "$package")
grep -q "/etc/$package/config.toml" <<<"$conffiles" || fail "config.toml is not a conffile"
for page in kestrelix-translator.1 kestrelix-replay.1 kestrelix-tap.1 kestrelix-record.1 \
  kestrelix-translator.toml.5; do
  [ -f "$root/usr/share/man/man${page##*.}/$page.gz" ] || fail "manual page $page missing"
done
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$package.service" ] ||
  fail "the unit was enabled on install"
if in_root kestrelix-translator --config "/etc/$package/config.toml" >"$work/unconfigured.log" 2>&1; then
  fail "the packaged configuration started the service"
fi
grep -q 'missing field `upstream_url`' "$work/unconfigured.log" ||
  { cat "$work/unconfigured.log"; fail "unexpected refusal"; }
echo "packaged configuration: refuses to start until upstream_url is set ($(tail -n 1 "$work/unconfigured.log" | sed 's/^ *//'))"

phase "run: installed kestrelix-replay -> kestrelix-translator -> kestrelix-tap"
# What the unit's StateDirectory= and RuntimeDirectory= would make.
install -d -m 0750 "$root/var/lib/$package" "$root/run/$package"
in_root chown kestrelix:kestrelix "/var/lib/$package" "/run/$package"
chroot "$root" "${root_env[@]}" kestrelix-replay --generate --rate 500 --listen 127.0.0.1:0 \
  >"$work/replay.out" 2>"$work/replay.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening ' "$work/replay.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^listening .*url=\(ws[^ ]*\).*/\1/p' "$work/replay.out")
[ -n "$url" ] || { cat "$work/replay.log"; fail "kestrelix-replay did not listen"; }
echo "relay: $url"
cat >"$root/tmp/config.toml" <<TOML
[translator]
upstream_url = "$url"
cursor_path = "/var/lib/$package/cursor"
cursor_flush_secs = 0
ipc_socket_path = "/run/$package/events.sock"

[translator.metrics]
bind = "127.0.0.1:0"
TOML
# As the unit runs it: the service's user, a umask that leaves the socket to the group.
chroot "$root" "${root_env[@]}" sh -c 'umask 0007 && exec setpriv --reuid=kestrelix \
  --regid=kestrelix --init-groups kestrelix-translator --config /tmp/config.toml' \
  >"$work/translator.log" 2>&1 &
translator=$!
pids+=("$translator")
for _ in $(seq 100); do
  [ -S "$root/run/$package/events.sock" ] && break
  sleep 0.1
done
[ -S "$root/run/$package/events.sock" ] || { cat "$work/translator.log"; fail "no socket"; }
# A subscriber that is neither root nor the service, only in its group.
in_root timeout 60 setpriv --reuid=nobody --regid=kestrelix --clear-groups \
  kestrelix-tap --socket "/run/$package/events.sock" --count 200 \
  >"$work/events.jsonl" 2>"$work/tap.log" || { cat "$work/tap.log"; fail "kestrelix-tap"; }
events=$(wc -l <"$work/events.jsonl")
[ "$events" -eq 200 ] || fail "read $events events, expected 200"
not_events=$(grep -vc '^{"did":"did:[^"]*","time_us":[0-9]*,"kind":"\(commit\|identity\|account\)"' \
  "$work/events.jsonl" || true)
[ "$not_events" -eq 0 ] || fail "$not_events lines are not events"
kinds=$(sed -n 's/.*"kind":"\([a-z]*\)".*/\1/p' "$work/events.jsonl" | sort | uniq -c |
  awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }')
echo "tap: $events events read through the installed kestrelix-tap ($kinds)"
echo "first: $(head -n 1 "$work/events.jsonl" | cut -c 1-150)..."
sed 's/^/tap: /' "$work/tap.log"
kill -INT "$translator"
status=0
wait "$translator" || status=$?
[ "$status" -eq 0 ] || { cat "$work/translator.log"; fail "exit status $status after SIGINT"; }
grep -q 'SIGINT received, shutting down' "$work/translator.log" || fail "no record of SIGINT"
echo "stop: SIGINT -> exit status 0, logged: $(grep -o 'SIGINT received, shutting down' "$work/translator.log")"
cursor=$(cat "$root/var/lib/$package/cursor")
echo "cursor: $cursor"

phase "remove, then purge"
apt_in_root remove-1.log remove "$package"
[ -f "$root/etc/$package/config.toml" ] || fail "remove took the configuration"
[ -f "$root/var/lib/$package/cursor" ] || fail "remove took the cursor"
[ ! -e "$root/usr/bin/kestrelix-translator" ] || fail "remove left the program"
echo "remove: kept /etc/$package/config.toml and /var/lib/$package/cursor"
purge_and_check "$work/before-1" 1
[ ! -e "$root/var/lib/$package" ] || fail "purge left /var/lib/$package"
[ ! -e "$root/etc/$package" ] || fail "purge left /etc/$package"

phase "install 2: with systemd and man-db"
apt_in_root systemd.log install --no-install-recommends systemd man-db
in_root userdel kestrelix
snapshot "$work/before-2"
apt_in_root install-2.log install --no-install-recommends "./$debname"
user=$(in_root getent passwd kestrelix) || fail "no kestrelix user"
echo "user (systemd-sysusers): $user"
unit=/usr/lib/systemd/system/$package.service
# verify fails on a missing man: page or program; what it only warns about
# (an unknown signal name, say) fails the test too.
in_root systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
sed 's/^/verify: /' "$work/verify.log"
if grep -q "$package" "$work/verify.log"; then fail "systemd-analyze verify warns about the unit"; fi
echo "systemd-analyze verify $unit: passed"
echo "unit stops with: $(grep -E '^(KillSignal|TimeoutStopSec|SendSIGKILL)=' "$root$unit" | paste -sd ' ')"
in_root man -w kestrelix-translator.toml >/dev/null || fail "man cannot find kestrelix-translator.toml(5)"
sed -i 's|^#   upstream_url = |upstream_url = |' "$root/etc/$package/config.toml"
apt_in_root reinstall.log install --reinstall "./$debname"
grep -q '^upstream_url = ' "$root/etc/$package/config.toml" || fail "reinstall replaced the changed configuration"
echo "conffile: a changed config.toml survives a reinstall"
in_root systemctl enable "$package.service" >/dev/null 2>&1
[ -L "$root/etc/systemd/system/multi-user.target.wants/$package.service" ] ||
  fail "systemctl enable made no link"
echo "enabled by the operator: /etc/systemd/system/multi-user.target.wants/$package.service"
purge_and_check "$work/before-2" 2
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$package.service" ] ||
  fail "purge left the unit's link"

echo "package test passed in $((SECONDS - started)) s"

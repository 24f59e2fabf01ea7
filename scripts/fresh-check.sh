#!/usr/bin/env bash
# Runs the README's two commands as a new user would: in a bare Debian 12
# root made with debootstrap (minbase), as root in a chroot, on a clone of
# this repository's HEAD. Not part of CI; run it before changing what the
# setup installs. Needs root, debootstrap and the Debian archive.
#
#   scripts/fresh-check.sh [--keep] [DIR]
#
# DIR (default: a new temporary directory) holds the root; --keep leaves it
# in place afterwards. The run command is stopped by itself after
# KESTRELIX_DEMO_SECONDS (default 60) and must have shown events; the test
# command runs whole. Prints how long each took and the last lines of each.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi
root=${1:-$(mktemp -d -t kestrelix-fresh.XXXXXX)}
[ "$(id -u)" -eq 0 ] || { echo "fresh-check needs root (debootstrap, chroot, mount)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "install debootstrap first" >&2; exit 2; }

mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  for m in "${mounted[@]}"; do
    if mountpoint -q "$m"; then echo "$m is still mounted: root kept in $root"; return; fi
  done
  if ((keep)); then echo "root kept in $root"; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "== debootstrap --variant=minbase bookworm $root"
  debootstrap --variant=minbase bookworm "$root" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log"; exit 1; }
  rm -f "$root.debootstrap.log"
fi
for m in proc sys dev dev/pts; do
  mkdir -p "$root/$m"
  mount --bind "/$m" "$root/$m"
  mounted=("$root/$m" "${mounted[@]}")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The clone: the committed HEAD only, as a fresh clone would have it.
rm -rf "$root/root/kestrelix-translator"
git clone -q --no-hardlinks "$PWD" "$root/root/kestrelix-translator"
git -C "$root/root/kestrelix-translator" checkout -q "$(git rev-parse HEAD)"
# Tests that must not read ../shared would fail loudly without it; the
# project's CI has a copy beside the clone, so the check has none.

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    LANG=C.UTF-8 bash -c "cd /root/kestrelix-translator && $1"
}

status=0
echo "== run command: ./scripts/run.sh (stopping after ${KESTRELIX_DEMO_SECONDS:-60} s)"
started=$SECONDS
in_root "KESTRELIX_DEMO_SECONDS=${KESTRELIX_DEMO_SECONDS:-60} ./scripts/run.sh" \
  >"$root/run.out" 2>&1 || status=1
echo "run command: exit $status after $((SECONDS - started)) s"
# The tap prints one line an event: "TIME KIND ... did:...".
events=$(grep -cE ' (commit|identity|account) .*did:' "$root/run.out" || true)
echo "lines with events: $events"
((events > 0)) || status=1
tail -5 "$root/run.out"

echo "== test command: ./scripts/test.sh"
started=$SECONDS
test_status=0
in_root "./scripts/test.sh" >"$root/test.out" 2>&1 || test_status=$?
echo "test command: exit $test_status after $((SECONDS - started)) s"
grep -E '^== .*: [0-9]+ s$' "$root/test.out" || true
tail -5 "$root/test.out"
((status == 0 && test_status == 0))

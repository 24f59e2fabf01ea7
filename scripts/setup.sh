#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Idempotent; run as root (or through sudo) on Debian 12.
#   --peers  also Node.js and npm, for bench/peers (when `node` or `npm` is missing)
set -euo pipefail

peers=0
[ "${1:-}" = "--peers" ] && peers=1

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev openssl ca-certificates
  libtomlplusplus-dev libcli11-dev libfmt-dev
  libnats-dev nats-server
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-format
  curl python3 python3-websockets prometheus
  nodejs golang-go
  help2man dpkg-dev lintian debootstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere with npm inside: look for the commands.
if ((peers)) && ! { command -v node && command -v npm; } >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is present; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libuv1-dev libcurl4-openssl-dev libjsoncpp-dev
  libexpat1-dev libxml2-dev libsqlite3-dev sqlite3
  python3 iproute2 util-linux curl binutils
  libx11-dev libxdamage-dev libpixman-1-dev  # oculet: its X connection, content damage, regions
  xvfb openbox x11-apps xdotool x11-utils  # oculet gui tests: a headless server, a reparenting WM, real clients and tools
  liblnk-utils  # lnkinfo reads back the shell links the setup program writes
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "deps: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

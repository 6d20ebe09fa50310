#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is present; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libuv1-dev libcurl4-openssl-dev libjsoncpp-dev
  libexpat1-dev libxml2-dev libsqlite3-dev sqlite3
  python3 iproute2 util-linux curl binutils
  libx11-dev libxdamage-dev libpixman-1-dev  # X connections (oculet, the window kit), content damage, regions
  # GUI tests: their own X server, a reparenting window manager, real clients, xwd screenshots,
  # xwininfo and xprop, synthetic input
  xvfb openbox x11-apps x11-utils xdotool
  xserver-xephyr  # a nested X server of two monitors joined by Xinerama, for window placement
  libgtk-3-dev  # a GTK program is the independent drag source of Facette's drop tests
  # llvm (above) brings llvm-rc, which compiles the resource scripts (clang preprocesses them),
  # and llvm-cvtres and llvm-readobj, the independent reader the resource tests compare with.
  tinyproxy     # a real HTTP CONNECT proxy for Velcona's proxy tests
  dante-server  # a real SOCKS5 proxy for Velcona's proxy tests
  nftables      # the NAT of the rig in tools/nat-rig (Velcona's traversal test)
  liblnk-utils  # lnkinfo reads back the shell links the setup program writes
  libcairo2-dev  # the setup program's window kit draws with cairo
  libxinerama-dev libxrandr-dev  # and places its windows on the monitors the X server reports
  libpango1.0-dev  # and lays out its texts with pango
  libpugixml-dev  # the kit's layouts and UI definitions are XML
  fonts-wqy-zenhei  # a CJK font that fontconfig substitutes for the layouts' Chinese font names
  libminizip-dev  # the setup program reads its embedded archive with minizip
  zip  # makes the setup program's payload and test archives
  unzip  # the independent extractor the setup program's tests compare with
  locales  # locale sources: a test builds a locale with a decimal comma (localedef)
  # the pools the Kernova benchmark compares with (boost::asio::thread_pool, oneTBB task_group)
  libboost-dev libtbb-dev
  libgif-dev  # Pictora decodes GIF with giflib
  imagemagick  # the independent decoder and resizer Facette's tests compare with
  gifsicle  # builds the animated GIFs Facette's tests play
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=0
install() {
  if [ "$updated" = 0 ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  echo "deps: installing $*" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# The fuzz targets and the ThreadSanitizer build link the sanitizer runtime of the clang that is
# installed (the fuzzer's comes in the same package). Its package carries the compiler's major
# version in its name, and releases name it differently, so the one this compiler needs is
# looked up once the compiler is there.
runtime="libclang_rt.fuzzer-$(uname -m).a"
if [[ "$(clang -print-file-name="$runtime")" != /* ]]; then
  major="$(clang -dumpversion | cut -d. -f1)"
  [ "$updated" = 1 ] || { $sudo apt-get update -qq; updated=1; }
  for p in "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
    if apt-cache show "$p" >/dev/null 2>&1; then
      install "$p"
      break
    fi
  done
  [[ "$(clang -print-file-name="$runtime")" == /* ]] \
    || echo "deps: no package gives clang $major its $runtime; ./run fuzz will not link" >&2
fi

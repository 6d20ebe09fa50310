#!/usr/bin/env bash
# The first main road: two client hosts on this machine. One offers an image over Kiteport,
# the other learns the holder, fetches the image over the LAN protocol on loopback, and both
# files are compared. Usage: tools/demo.sh OUTPUT_FOLDER
set -euo pipefail
out="$(cd "${1:?usage: demo.sh OUTPUT_FOLDER}" && pwd)"
host="$out/Zerivud"
[ -x "$host" ] || { echo "demo: $host is missing" >&2; exit 1; }

work="$(mktemp -d /tmp/zerivud-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
src="$work/offered.png"
dst="$work/fetched.png"

# An image to offer: a PNG header and 3 MiB of random pixels' worth of bytes.
printf '\x89PNG\r\n\x1a\n' >"$src"
head -c $((3 * 1024 * 1024)) /dev/urandom >>"$src"

ask() {  # ask FD_IN FD_OUT COMMAND...: one command, one answer line
  local in="$1" outfd="$2"; shift 2
  echo "$*" >&"$in"
  local line
  IFS= read -r -t 60 line <&"$outfd" || { echo "demo: no answer to '$*'" >&2; exit 1; }
  echo "$line"
}
field() { sed -n "s/.*$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

coproc ALICE { ZERIVUD_LOG="$work/alice.log" exec "$host"; }
# bash notes that a second co-process runs beside the first; that is the point here.
{ coproc BOB { ZERIVUD_LOG="$work/bob.log" exec "$host"; }; } 2>/dev/null

a_start=$(ask "${ALICE[1]}" "${ALICE[0]}" start)
a_port=$(field port "$a_start"); a_author=$(field author "$a_start")
[ "$a_port" != 0 ] || { echo "demo: alice's server did not start" >&2; exit 1; }
ask "${ALICE[1]}" "${ALICE[0]}" localip 127.0.0.1 >/dev/null
ask "${ALICE[1]}" "${ALICE[0]}" myjid alice@example.net pc >/dev/null
[ "$(ask "${ALICE[1]}" "${ALICE[0]}" serve img-0001 "$src")" = rc=0 ] || { echo "demo: alice cannot offer the image" >&2; exit 1; }
echo "alice offers img-0001 ($(stat -c %s "$src") bytes) on 127.0.0.1:$a_port"

b_start=$(ask "${BOB[1]}" "${BOB[0]}" start)
[ "$(field port "$b_start")" != 0 ] || { echo "demo: bob's server did not start" >&2; exit 1; }
ask "${BOB[1]}" "${BOB[0]}" localip 127.0.0.1 >/dev/null
ask "${BOB[1]}" "${BOB[0]}" myjid bob@example.net pc >/dev/null
# What bob's client learns through its messaging: alice's service and key, and that her
# message carried the image.
[ "$(ask "${BOB[1]}" "${BOB[0]}" peer alice@example.net/pc "127.0.0.1:$a_port" "$a_author")" = rc=0 ] \
  || { echo "demo: bob refused alice as a peer" >&2; exit 1; }
ask "${BOB[1]}" "${BOB[0]}" source alice@example.net/pc img-0001 >/dev/null

fetch=$(ask "${BOB[1]}" "${BOB[0]}" fetch img-0001 "$dst")
echo quit >&"${ALICE[1]}"
echo quit >&"${BOB[1]}"
wait || true

rc=$(field rc "$fetch"); us=$(field us "$fetch")
src_size=$(stat -c %s "$src")
dst_size=$(stat -c %s "$dst" 2>/dev/null || echo 0)
src_sha=$(sha256sum "$src" | cut -d' ' -f1)
dst_sha=$( [ -f "$dst" ] && sha256sum "$dst" | cut -d' ' -f1 || echo none)
echo "bob fetched img-0001: result $rc in $((us / 1000)) ms ($(field segments "$fetch") segments)"
printf '  offered  %10d bytes  sha256 %s\n' "$src_size" "$src_sha"
printf '  fetched  %10d bytes  sha256 %s\n' "$dst_size" "$dst_sha"
if [ "$rc" != 0 ] || [ "$src_sha" != "$dst_sha" ]; then
  echo "DEMO FAILED: the fetched file differs from the offered one" >&2
  exit 1
fi
echo "demo: the files are identical"

#!/usr/bin/env bash
# The main roads, each played by Zerivud hosts on this machine as the client plays it, against
# the project's own local servers:
#   0. install: the setup program installs the client silently into a fresh system root and
#      shows where its files, registry values and shortcuts went; the roads below then start
#      the installed client through the installed launcher (the output folder's host when the
#      install road failed);
#   1. file fetch: one host offers an image over Kiteport, another learns the holder, fetches
#      the image over the LAN protocol on loopback, and both files are compared;
#   2. media session: two hosts, each in a network namespace of its own (tools/media-rig), open
#      a media session through Velcona, print the kind of channel chosen, its set-up time and the
#      round trip of 1000 echoed frames; then again with every direct path between them cut,
#      where the relay takes over. Skipped (not failed) where namespaces are not allowed;
#   3. service location: a host asks two control servers (the first is down) for its service
#      addresses through Helmora, then asks the maintenance service for its status;
#   4. analytics: a host caches records of three topics through Quantia, its sender uploads them
#      to the local analytics server, which decodes each one; every record must arrive once and
#      the cache must be empty afterwards;
#   5. conference: an owner and three members, each in a network namespace of its own
#      (tools/conference-rig), hold a video conference and then a data conference through
#      Velcona: each member's channel kind, media frames from each to every other, the data
#      relay's messages while one member's path loses 5% of its datagrams, the floor passing and
#      the owner ending each conference. Skipped (not failed) where namespaces are not allowed.
# Each road prints a few lines; one summary line per road comes at the end. On a failure the
# work folder with every host's log is kept and named.
# Usage: tools/demo.sh OUTPUT_FOLDER
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$(cd "${1:?usage: demo.sh OUTPUT_FOLDER}" && pwd)"
host="$out/Zerivud"
[ -x "$host" ] || { echo "demo: $host is missing" >&2; exit 1; }
installer="$out/Installer"
python="$(command -v /usr/bin/python3 || command -v python3)"

work="$(mktemp -d "${TMPDIR:-/tmp}/zerivud-demo.XXXXXX")"
# Everything the hosts keep (configuration, analytics cache, address settings) stays in here.
export ZERIVUD_SYSROOT="$work/root"
mkdir -p "$ZERIVUD_SYSROOT/AppData/Roaming/Zerivud"
# The local servers are reached directly, never through a proxy from the environment.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
servers=()  # the local servers and hosts started by the road under way
cleanup() {
  [ ${#servers[@]} = 0 ] && return
  kill "${servers[@]}" 2>/dev/null
  wait "${servers[@]}" 2>/dev/null
}

fail() { echo "DEMO FAILED: $*" >&2; exit 1; }
ask() {  # ask FD_IN FD_OUT COMMAND...: one command, one answer line
  local in="$1" outfd="$2"; shift 2
  echo "$*" >&"$in"
  local line
  IFS= read -r -t 120 line <&"$outfd" || fail "no answer to '$*'"
  echo "$line"
}
field() { sed -n "s/.* $1=\\([^ ]*\\).*/\\1/p" <<<" $2"; }
words() { printf '%b' "$(sed 's/%\([0-9A-F][0-9A-F]\)/\\x\1/g' <<<"$1")"; }  # undo %XX
reaped() {  # reaped PID...: the hosts have ended and been waited for; nothing is left to end
  local p keep=()
  wait "$@" 2>/dev/null
  for p in "${servers[@]}"; do [[ " $* " = *" $p "* ]] || keep+=("$p"); done
  servers=("${keep[@]}")
}
summary() { echo "$*" >"$work/summary.$road"; }
# The client as a road talks to it, on this shell's standard input and output: the host itself,
# or, once installed, the installed launcher, which starts the client beside it (with these
# same streams) and ends at once. This shell then stays until that client has ended, so that a
# road waits for it as for a host started directly: the client inherits the writing end of a
# FIFO whose reader sees its end only when the client has gone.
# shellcheck disable=SC2120  # the conference road passes --replaced-clock through bash -c
client() {
  [[ "$host" == */ZerivudLauncher ]] || exec "$host" "$@"
  local ended="$work/client.$BASHPID"
  mkfifo "$ended" || return 1
  "$host" "$@" 9>"$ended" <&0 &
  exec cat "$ended" >/dev/null
}

# A scripted HTTP server (tools/scripted-http) in FOLDER answering every request with BODY; it
# writes its port to FOLDER/port.
scripted_server() {
  local dir="$1" body="$2"
  mkdir -p "$dir"
  printf '{"responses": [{"status": 200, "body_hex": "%s"}]}' "$(printf '%s' "$body" | od -An -tx1 -v | tr -d ' \n')" \
    >"$dir/script.json"
  "$python" "$here/tools/scripted-http/scripted_http_server.py" "$dir" >/dev/null 2>"$dir/stderr" &
  servers+=($!)
  for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
  [ -s "$dir/port" ] || fail "the scripted server in $dir did not start"
}

road_install() {
  summary "0 install:            FAILED (see above)"
  [ -x "$installer" ] || fail "$installer is missing"
  local ns=()
  # In PID namespaces of its own where the system allows them, the setup program sees (and so
  # may end) only its own programs, never a client or test running beside the demo.
  unshare -rpfm --mount-proc true 2>/dev/null && ns=(unshare -rpfm --mount-proc)
  local rc=0
  env -u DISPLAY "${ns[@]}" "$installer" -install_slience 2>"$work/installer.stderr" || rc=$?
  local folder="$ZERIVUD_SYSROOT/Program Files/Zerivud"
  echo "Installer -install_slience: exit code $rc, no display used"
  [ "$rc" = 0 ] || { cat "$work/installer.stderr" >&2; fail "the silent install ended with exit code $rc"; }
  echo "files in $folder:"
  echo "  $(ls "$folder" | wc -l) files: $(cd "$folder" && ls | grep -v '^lib' | tr '\n' ' ')and $(ls "$folder" | grep -c '^lib') libraries"
  cmp -s "$folder/Zerivud" "$out/Zerivud" || fail "the installed Zerivud differs from the one built"
  cmp -s "$folder/ZerivudLauncher" "$out/ZerivudLauncher" || fail "the installed launcher differs from the one built"
  echo "registry values (HKEY_LOCAL_MACHINE, read from $ZERIVUD_SYSROOT/Registry):"
  local reg
  reg=$("$python" "$here/tools/testsupport/read_reg.py" "$ZERIVUD_SYSROOT/Registry/HKEY_LOCAL_MACHINE.reg") \
    || fail "the registry file cannot be read"
  grep -E '(App Paths\\Zerivud.exe|Uninstall\\Zerivud|Classes\\Zerivud\\shell\\open\\command|Classes\\\.tvq)\|' <<<"$reg" \
    | sed 's/^HKEY_LOCAL_MACHINE\\Software\\//; s/|@|[A-Z_]*|/ = /; s/|\([^|]*\)|[A-Z_]*|/ \1 = /; s/^/  /'
  grep -qF "App Paths\\Zerivud.exe|@|REG_SZ|$folder/Zerivud" <<<"$reg" || fail "no program path in the registry"
  grep -qF "Uninstall\\Zerivud|DisplayVersion|REG_SZ|7.4.0.18" <<<"$reg" || fail "no uninstall entry in the registry"
  echo "shortcuts:"
  local links
  links=$(cd "$ZERIVUD_SYSROOT" && find . -name '*.lnk' | sort)
  sed 's|^\./|  |' <<<"$links"
  [ "$(grep -c . <<<"$links")" = 4 ] || fail "not the four shortcuts"
  echo "channel file: $(cd "$ZERIVUD_SYSROOT" && find . -name Config.ini -path '*ProgramData*' | sed 's|^\./||')"
  echo "$folder/ZerivudLauncher" >"$work/host"
  summary "0 install:            passed, $(ls "$folder" | wc -l) files, registry and 4 shortcuts; the roads below run the installed client"
}

road_fetch() {
  summary "1 file fetch:         FAILED (see above)"
  local src="$work/offered.png" dst="$work/fetched.png"
  # An image to offer: a PNG header and 3 MiB of random pixels' worth of bytes.
  printf '\x89PNG\r\n\x1a\n' >"$src"
  head -c $((3 * 1024 * 1024)) /dev/urandom >>"$src"

  coproc ALICE { ZERIVUD_LOG="$work/alice.log" client; }
  local alice_pid=$ALICE_PID
  servers+=("$alice_pid")
  # bash notes that a second co-process runs beside the first; that is the point here.
  { coproc BOB { ZERIVUD_LOG="$work/bob.log" client; }; } 2>/dev/null
  local bob_pid=$BOB_PID
  servers+=("$bob_pid")

  local a_start a_port a_author
  a_start=$(ask "${ALICE[1]}" "${ALICE[0]}" start) || exit 1
  a_port=$(field port "$a_start"); a_author=$(field author "$a_start")
  [ -n "$a_port" ] && [ "$a_port" != 0 ] || fail "alice's server did not start"
  ask "${ALICE[1]}" "${ALICE[0]}" localip 127.0.0.1 >/dev/null || exit 1
  ask "${ALICE[1]}" "${ALICE[0]}" myjid alice@example.net pc >/dev/null || exit 1
  [ "$(ask "${ALICE[1]}" "${ALICE[0]}" serve img-0001 "$src")" = rc=0 ] || fail "alice cannot offer the image"
  echo "alice offers img-0001 ($(stat -c %s "$src") bytes) on 127.0.0.1:$a_port"

  local b_start
  b_start=$(ask "${BOB[1]}" "${BOB[0]}" start) || exit 1
  [ "$(field port "$b_start")" != 0 ] || fail "bob's server did not start"
  ask "${BOB[1]}" "${BOB[0]}" localip 127.0.0.1 >/dev/null || exit 1
  ask "${BOB[1]}" "${BOB[0]}" myjid bob@example.net pc >/dev/null || exit 1
  # What bob's client learns through its messaging: alice's service and key, and that her
  # message carried the image.
  [ "$(ask "${BOB[1]}" "${BOB[0]}" peer alice@example.net/pc "127.0.0.1:$a_port" "$a_author")" = rc=0 ] \
    || fail "bob refused alice as a peer"
  ask "${BOB[1]}" "${BOB[0]}" source alice@example.net/pc img-0001 >/dev/null || exit 1

  local fetch
  fetch=$(ask "${BOB[1]}" "${BOB[0]}" fetch img-0001 "$dst") || exit 1
  echo quit >&"${ALICE[1]}"
  echo quit >&"${BOB[1]}"
  reaped "$alice_pid" "$bob_pid"

  local rc us src_size dst_size src_sha dst_sha
  rc=$(field rc "$fetch"); us=$(field us "$fetch")
  src_size=$(stat -c %s "$src")
  dst_size=$(stat -c %s "$dst" 2>/dev/null || echo 0)
  src_sha=$(sha256sum "$src" | cut -d' ' -f1)
  dst_sha=$( [ -f "$dst" ] && sha256sum "$dst" | cut -d' ' -f1 || echo none)
  echo "bob fetched img-0001: result $rc in $((${us:-0} / 1000)) ms ($(field segments "$fetch") segments)"
  printf '  offered  %10d bytes  sha256 %s\n' "$src_size" "$src_sha"
  printf '  fetched  %10d bytes  sha256 %s\n' "$dst_size" "$dst_sha"
  [ "$rc" = 0 ] && [ "$src_sha" = "$dst_sha" ] || fail "the fetched file differs from the offered one"
  summary "1 file fetch:         passed, $src_size bytes identical after $((us / 1000)) ms"
}

# The media road's two sessions, inside the network namespace that tools/netns-run made for it.
media_sessions() {
  local rig="$here/tools/media-rig/media-rig.sh" m="$work/media" info
  info=$(bash "$rig" up "$out" "$m") || fail "the media rig could not be set up"
  # shellcheck disable=SC2064  # the locals are gone by the time the shell exits
  trap "bash '$rig' down '$m'" EXIT
  local a_ns a_ip b_ns b_ip hub traversal
  read -r _ _ a_ns a_ip <<<"$(grep '^peer a ' <<<"$info")"
  read -r _ _ b_ns b_ip <<<"$(grep '^peer b ' <<<"$info")"
  hub=$(sed -n 's/^hub //p' <<<"$info"); traversal=$(sed -n 's/^traversal //p' <<<"$info")
  echo "alice in her namespace at $a_ip, bob in his at $b_ip; hub, relay and traversal server between them"
  coproc ALICE { ZERIVUD_LOG="$work/alice-media.log" nsenter -t "$a_ns" -n bash -c client; }
  local alice_pid=$ALICE_PID
  { coproc BOB { ZERIVUD_LOG="$work/bob-media.log" nsenter -t "$b_ns" -n bash -c client; }; } 2>/dev/null
  local bob_pid=$BOB_PID
  a() { ask "${ALICE[1]}" "${ALICE[0]}" "$@"; }
  b() { ask "${BOB[1]}" "${BOB[0]}" "$@"; }
  [ "$(a media-hub "$hub" alice "$a_ip")" = rc=0 ] || fail "alice cannot reach the hub"
  [ "$(b media-hub "$hub" bob "$b_ip")" = rc=0 ] || fail "bob cannot reach the hub"
  a media-traversal $traversal >/dev/null || exit 1
  b media-traversal $traversal >/dev/null || exit 1

  local names=([3]="direct TCP" [4]="local UDP" [5]="traversal UDP" [6]="relay TCP") kinds=""
  local paths
  for paths in open cut; do
    if [ "$paths" = cut ]; then
      bash "$rig" block all || fail "the rig cannot cut the direct paths"
      echo "every direct path between alice and bob cut (TCP and UDP dropped between them):"
    else
      echo "direct paths open:"
    fi
    [ "$(field rc "$(a media-start bob)")" = 0 ] || fail "alice cannot start a session with bob"
    local up bob_up kind send got
    up=$(a media-wait 4 20000); bob_up=$(b media-wait 4 20000)
    kind=$(field data "$up")
    [ "$(field code "$up")" = 0 ] && [ -n "$kind" ] || fail "no channel for alice's session: $up"
    [ "$(field data "$bob_up")" = "$kind" ] || fail "bob activated another channel: $bob_up"
    echo "  kind $kind (${names[$kind]:-?}) chosen, set up in $(field ms "$up") ms from the start"
    send=$(a media-send 1000 1200 5000)
    [ "$(field rc "$send")" = 0 ] || fail "frame $(field at "$send") $(field error "$send") on kind $(field kind "$send")"
    got=$(b media-received)
    [ "$got" = "frames=1000 bad=0 echo_failed=0" ] || fail "bob's count of alice's frames: $got"
    echo "  1000 frames of 1200 bytes echoed whole and in order: round trip of all $(( $(field us "$send") / 1000 )) ms," \
         "each median $(field median_us "$send") us, 99th percentile $(field p99_us "$send") us"
    [ "$(a media-terminate)" = rc=0 ] || fail "alice cannot end the session"
    [ "$(field event "$(b media-wait 11)")" = 11 ] || fail "bob never saw the session end"
    [ "$(field event "$(a media-wait 11)")" = 11 ] || fail "alice never saw the session end"
    kinds+="$kind "
  done
  echo quit >&"${ALICE[1]}"
  echo quit >&"${BOB[1]}"
  wait "$alice_pid" "$bob_pid" 2>/dev/null
  read -r open cut <<<"$kinds"
  [ "$cut" = 6 ] || fail "with the direct paths cut the session took kind $cut, not the relay"
  echo "$open $cut" >"$work/media-kinds"
}

# in_netns FUNCTION SUMMARY_HEAD: runs the function in a network namespace of its own
# (tools/netns-run), its errors shown afterwards; false, with the road summarised as skipped,
# where namespaces are not allowed here. A failure ends the road.
in_netns() {
  export here out host work
  export -f "$1" client ask fail field
  local rc=0
  "$here/tools/netns-run" bash -c "$1" 2>"$work/$1.stderr" || rc=$?
  if [ "$rc" = 77 ]; then
    echo "skipped: network namespaces are not allowed here"
    summary "$2 skipped, network namespaces are not allowed here"
    return 1
  fi
  cat "$work/$1.stderr" >&2
  [ "$rc" = 0 ] || exit 1
}

road_media() {
  summary "2 media session:      FAILED (see above)"
  in_netns media_sessions "2 media session:     " || return 0
  local open cut
  read -r open cut <"$work/media-kinds"
  summary "2 media session:      passed, kind $open on open paths, the relay (kind $cut) with them cut; 1000 frames intact on each"
}

road_location() {
  summary "3 service location:   FAILED (see above)"
  local control_body maintenance_body control_port maintenance_port
  control_body='<result><code>0</code><zor-server><item host="im.example.net" port="5222" proto="tcp"/><item host="im.example.net" port="443" proto="https"/></zor-server><service><item host="media.example.net" port="3478" proto="udp" type="med-addr"/><item host="relay.example.net" port="3479" proto="udp" type="med-relay"/><item host="relay.example.net" port="443" proto="tcp" type="med-relay"/></service><locator>eu-west</locator></result>'
  maintenance_body='<zor><code>0</code><status>1</status><reason>Messaging servers upgrade</reason><starttime>2026-12-20T02:00:00Z</starttime><endtime>2026-12-20T04:00:00Z</endtime><url>https://status.example.net/upgrade</url></zor>'
  scripted_server "$work/control" "$control_body"
  scripted_server "$work/maintenance" "$maintenance_body"
  control_port=$(cat "$work/control/port"); maintenance_port=$(cat "$work/maintenance/port")
  # The first control server is down: nothing listens on 127.0.0.2, where the scripted server
  # plays it; the second is the scripted server itself on 127.0.0.1.
  cat >"$ZERIVUD_SYSROOT/AppData/Roaming/Zerivud/Address.ini" <<EOF
[HttpService]
control=http://127.0.0.2:$control_port/, http://127.0.0.1:$control_port/
maintenance=http://127.0.0.1:$maintenance_port/
EOF
  coproc CAROL { ZERIVUD_LOG="$work/carol.log" client; }
  local carol_pid=$CAROL_PID
  servers+=("$carol_pid")
  local located maintenance
  located=$(ask "${CAROL[1]}" "${CAROL[0]}" locate carol@example.net) || exit 1
  maintenance=$(ask "${CAROL[1]}" "${CAROL[0]}" maintenance) || exit 1
  echo quit >&"${CAROL[1]}"
  reaped "$carol_pid"

  local attempt
  for attempt in $(tr ',' ' ' <<<"$(field attempts "$located")"); do
    case "${attempt##*:}" in
      answered) echo "control server ${attempt%:*}: answered" ;;
      failed) echo "control server ${attempt%:*}: down (no connection)" ;;
      *) echo "control server ${attempt%:*}: ${attempt##*:}" ;;
    esac
  done
  [ "$(field record "$located")" = location ] || fail "no location record: $located"
  local entry kind listed=""
  for entry in $(tr ',' ' ' <<<"$(field servers "$located")"); do
    case "${entry%%@*}" in
      1) kind="messaging server over TCP" ;;
      2) kind="messaging server over HTTP" ;;
      3) kind="messaging server over HTTPS" ;;
      4) kind="media address service over UDP" ;;
      5) kind="media relay over UDP" ;;
      6) kind="media relay over TCP" ;;
      *) kind="unrecognised service" ;;
    esac
    printf '  %-32s %s\n' "$kind" "$(words "${entry#*@}")"
    listed+="${entry%%@*}@$(words "${entry#*@}") "
  done
  echo "  locator $(words "$(field locator "$located")")"
  [ "$(field attempts "$located")" = "127.0.0.2:failed,127.0.0.1:answered" ] \
    || fail "the query did not fall back from the down control server to the second one"
  [ "$(field status "$located")" = 3 ] || fail "location status $(field status "$located"), not 3 (answer code 0)"
  [ "$listed" = "1@im.example.net:5222 3@im.example.net:443 4@media.example.net:3478 5@relay.example.net:3479 6@relay.example.net:443 " ] \
    || fail "the service entries differ from the control server's answer: $listed"
  # The control server saw the client's form: a location request for the user's name.
  "$python" - "$work/control/requests.log" <<'EOF' || fail "the control server did not get the location form"
import sys, urllib.parse
lines = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
if len(lines) != 1:
    sys.exit("%d requests reached the control server" % len(lines))
method, target, body = (bytes.fromhex(f).decode() for f in lines[0][:3])
form = dict(urllib.parse.parse_qsl(body))
if method != "POST" or not target.endswith("client/zor/login"):
    sys.exit("request %s %s" % (method, target))
if form.get("action") != "location" or form.get("name") != "carol@example.net":
    sys.exit("form %r" % form)
EOF

  local result words_result start end
  result=$(field result "$maintenance")
  case "$result" in
    0) words_result="no connection" ;;
    1) words_result="request failed" ;;
    2) words_result="answer not recognised" ;;
    3) words_result="answer valid" ;;
    *) words_result="no answer" ;;
  esac
  start=$(field start "$maintenance"); end=$(field end "$maintenance")
  echo "maintenance: $words_result; code $(field code "$maintenance"), status $(field status "$maintenance"):" \
       "\"$(words "$(field reason "$maintenance")")\"," \
       "$(date -u -d "@${start:-0}" '+%Y-%m-%d %H:%M') to $(date -u -d "@${end:-0}" '+%H:%M UTC'), $(words "$(field url "$maintenance")")"
  [ "$result" = 3 ] && [ "$(field code "$maintenance")" = 0 ] && [ "$(field status "$maintenance")" = 1 ] \
    && [ "$start" = 1797732000 ] && [ "$end" = 1797739200 ] \
    && [ "$(words "$(field reason "$maintenance")")" = "Messaging servers upgrade" ] \
    || fail "the maintenance record differs from the maintenance service's answer: $maintenance"
  summary "3 service location:   passed, 5 services from the second control server, maintenance $words_result"
}

road_analytics() {
  summary "4 analytics upload:   FAILED (see above)"
  local db="$ZERIVUD_SYSROOT/AppData/Roaming/Zerivud/Tablevane/quantia.db"
  local a="$work/analytics"
  mkdir -p "$a"
  echo Y >"$a/mode"
  "$python" "$here/tools/analytics_server/analytics_server.py" --echo "$a/log" "$a/mode" >"$a/stdout" 2>"$a/stderr" &
  servers+=($!)
  local port=""
  for _ in $(seq 300); do port=$(head -n1 "$a/stdout" 2>/dev/null); [ -n "$port" ] && break; sleep 0.1; done
  [ -n "$port" ] || fail "the analytics server did not start"
  # A short upload interval, as an operator would set it in the configuration file.
  printf '[QUANTIA]\r\nupload_time_space=300\r\n' >"$ZERIVUD_SYSROOT/AppData/Roaming/Zerivud/Config.ini"

  coproc DAVE { ZERIVUD_LOG="$work/dave.log" client; }
  local d_in="${DAVE[1]}" d_out="${DAVE[0]}" dave_pid=$DAVE_PID
  servers+=("$dave_pid")
  ask "$d_in" "$d_out" identity sys_id demo-pc-7 >/dev/null || exit 1
  ask "$d_in" "$d_out" identity session_id demo-session-42 >/dev/null || exit 1
  ask "$d_in" "$d_out" identity uid 1001 >/dev/null || exit 1
  ask "$d_in" "$d_out" identity client_version 3.2.1 >/dev/null || exit 1
  ask "$d_in" "$d_out" sysinfo >/dev/null || exit 1
  ask "$d_in" "$d_out" runlog open_chat window opened from the contact list >/dev/null || exit 1
  ask "$d_in" "$d_out" errorlog net 2 Kiteport file_server.cc Serve 120 fetch peer went away >/dev/null || exit 1
  local cached
  cached=$(sqlite3 "$db" 'SELECT count(*) FROM quantia_cache') || fail "cannot read the analytics cache $db"
  echo "dave cached $cached records (start, action, error log); the sender uploads every 300 ms"
  [ "$cached" = 3 ] || fail "$cached records cached, not 3"
  ask "$d_in" "$d_out" upload "http://127.0.0.1:$port/upload" >/dev/null || exit 1
  for _ in $(seq 300); do
    cached=$(sqlite3 "$db" 'SELECT count(*) FROM quantia_cache') || fail "cannot read the analytics cache"
    [ "$cached" = 0 ] && break
    sleep 0.1
  done
  # Stopped, the sender sends nothing more: what the server has is final.
  ask "$d_in" "$d_out" upload-stop >/dev/null || exit 1
  echo quit >&"$d_in"
  reaped "$dave_pid"
  cached=$(sqlite3 "$db" 'SELECT count(*) FROM quantia_cache')
  grep '^analytics server:' "$a/stdout"
  "$python" - "$a/log" <<'EOF' || fail "the analytics server did not get each record exactly once"
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1])]
bad = [e for e in entries if "error" in e or e.get("answer") != "Y"]
if bad:
    sys.exit("bodies not confirmed: %r" % bad)
records = [(e["topic"], r) for e in entries for r in e["records"]]
def count(pred):
    return sum(1 for t, r in records if pred(t, r))
start = count(lambda t, r: t == "pc.sysinfo" and r.get("sys_id") == "demo-pc-7" and r.get("client_version") == "3.2.1")
action = count(lambda t, r: t == "pc.action" and r.get("payload", {}).get("logs") ==
               [{"content": "window opened from the contact list", "type": "open_chat"}])
error = count(lambda t, r: t == "pc.errorlog" and r.get("session_id") == "demo-session-42" and r.get("uid") == "1001"
              and r.get("error_info") == "peer went away" and r.get("file_line") == 120 and r.get("level") == 2)
print("  received: start %d, action %d, error log %d (of %d records in %d uploads)" % (start, action, error, len(records), len(entries)))
if (start, action, error, len(records)) != (1, 1, 1, 3):
    sys.exit(1)
EOF
  echo "  the analytics cache holds $cached records afterwards"
  [ "$cached" = 0 ] || fail "$cached records are still cached after the upload"
  summary "4 analytics upload:   passed, 3 records of 3 topics each received once, cache empty"
}

# The conference road's two conferences, inside the network namespace that tools/netns-run made
# for it: the rig of tools/conference-rig, the servers on its public side.
conference_meetings() {
  local rig="$here/tools/conference-rig/conference-rig.sh" c="$work/conference"
  mkdir -p "$c"
  : >"$c/pids"
  # shellcheck disable=SC2064  # the folder is fixed now; the locals are gone by the exit
  trap "while read -r p; do kill \$p 2>/dev/null; done <'$c/pids'" EXIT
  bash "$rig" >"$c/rig.out" 2>"$c/rig.err" || fail "the conference rig could not be set up: $(tail -n1 "$c/rig.err")"
  cut -d' ' -f2 "$c/rig.out" >>"$c/pids"
  # shellcheck source=tools/netns-lib.sh
  . "$here/tools/netns-lib.sh"
  local servers hub traversal
  servers=$(session_servers "$out" "$c" 10.1.0.1 3478) || fail "the servers did not start"
  hub=$(sed -n 's/^hub //p' <<<"$servers"); traversal=$(sed -n 's/^traversal //p' <<<"$servers")

  local n
  local -A netns ip=([owner]=10.2.0.2 [near]=10.2.0.3 [far]=10.3.0.2 [walled]=10.1.0.4) hin hout id
  for n in owner near far walled; do netns[$n]=$(sed -n "s/^$n //p" "$c/rig.out"); done
  # The owner and its UDP members run on replaced clocks, moved ahead together while walled
  # waits for its relay (below); walled keeps the real clock.
  coproc OWNER { ZERIVUD_LOG="$c/owner.log" nsenter -t "${netns[owner]}" -n bash -c 'client --replaced-clock'; }
  hin[owner]=${OWNER[1]} hout[owner]=${OWNER[0]}
  { coproc NEAR { ZERIVUD_LOG="$c/near.log" nsenter -t "${netns[near]}" -n bash -c 'client --replaced-clock'; }; } 2>/dev/null
  hin[near]=${NEAR[1]} hout[near]=${NEAR[0]}
  { coproc FAR { ZERIVUD_LOG="$c/far.log" nsenter -t "${netns[far]}" -n bash -c 'client --replaced-clock'; }; } 2>/dev/null
  hin[far]=${FAR[1]} hout[far]=${FAR[0]}
  { coproc WALLED { ZERIVUD_LOG="$c/walled.log" nsenter -t "${netns[walled]}" -n bash -c client; }; } 2>/dev/null
  hin[walled]=${WALLED[1]} hout[walled]=${WALLED[0]}
  local hosts=("$OWNER_PID" "$NEAR_PID" "$FAR_PID" "$WALLED_PID")
  on() { local who="$1"; shift; ask "${hin[$who]}" "${hout[$who]}" "$@"; }
  for n in owner near far walled; do
    [ "$(on $n media-hub "$hub" $n "${ip[$n]}")" = rc=0 ] || fail "$n cannot reach the hub"
    on $n media-traversal $traversal >/dev/null || exit 1
  done
  echo "the owner at 10.2.0.2 behind its office's NAT, near at 10.2.0.3 beside it, far at 10.3.0.2 behind"
  echo "another NAT, walled at 10.1.0.4 outside with no UDP to the office; hub, relay and traversal"
  echo "server on the public side"

  local names=([3]="TCP link" [4]="local UDP" [5]="traversal UDP" [6]="relay TCP")
  # conference TYPE: the owner starts a conference of that type with the three others; each
  # member's channel must be active on its kind and all four must know the same member ids.
  conference() {
    [ "$(field rc "$(on owner conf-start "$1" near far walled)")" = 0 ] || fail "the owner cannot start the $1 conference"
    local m a kind want steps=0 list="" until
    # A member takes the commands for this conference once its invitation arrived (until then
    # they go to the one it held before, which has ended).
    for m in near far walled; do
      until=$((SECONDS + 20))
      until [ "$(field ended "$(on $m conf-wait-ended 0)")" = 0 ]; do
        [ $SECONDS -lt $until ] || fail "$m was not invited to the $1 conference"
        sleep 0.05
      done
    done
    for m in owner near far; do
      a=$(on $m conf-wait-active 20000)
      kind=$(field kind "$a")
      case $m in owner) want=3 ;; near) want=4 ;; far) want=5 ;; esac
      [ "$kind" = $want ] || fail "$m's channel: $a, not kind $want"
      printf '  %-7s kind %s (%s)\n' "$m" "$kind" "${names[$kind]}"
    done
    # The owner's service gives up on UDP toward walled only after ten tests of up to 9.5 s;
    # the replaced clocks go ahead 9.6 s a step instead of the road waiting a minute and a half.
    for steps in $(seq 0 14); do
      a=$(on walled conf-wait-active 100)
      [ "$(field kind "$a")" != 0 ] && break
      for m in owner near far; do on $m media-clock 9600 >/dev/null || exit 1; done
    done
    [ "$(field kind "$a")" = 6 ] || fail "walled's channel: $a, not the relay (kind 6)"
    printf '  %-7s kind 6 (%s), once the owner'"'"'s UDP tests toward it ran out: the clocks of the\n' walled "${names[6]}"
    printf '          owner, near and far moved ahead %d x 9.6 s rather than the road waiting as long\n' "$steps"
    for m in owner near far walled; do
      a=$(on $m conf-wait-members 4 20000)
      id[$m]=$(field self "$a")
      [ -n "${id[$m]}" ] && [ "${id[$m]}" != 0 ] || fail "$m knows no member id: $a"
      [ -z "$list" ] || [ "$(field members "$a")" = "$list" ] || fail "$m knows other members: $a"
      list=$(field members "$a")
    done
    [ "${id[owner]}" = 1 ] || fail "the owner is member ${id[owner]}, not 1"
    echo "  member ids known to all four: $(tr ',' ' ' <<<"$list")"
  }
  # ended TYPE: the owner ends the conference; every member must see it end.
  ended() {
    [ "$(field rc "$(on owner conf-end)")" = 0 ] || fail "the owner cannot end the $1 conference"
    local m
    for m in near far walled; do
      [ "$(field ended "$(on $m conf-wait-ended 10000)")" = 1 ] || fail "$m never saw the $1 conference end"
    done
    echo "  the owner ends the $1 conference: near, far and walled see it end"
  }
  # received WHAT: prints, for each member, the count it has from each other one (got[TO.FROM]).
  received() {
    local to from line
    for to in owner near far walled; do
      line=""
      for from in owner near far walled; do
        [ $to = $from ] || line+="${line:+, }$from ${got[$to.$from]}"
      done
      printf '    %-7s from %s\n' "$to" "$line"
    done
  }

  local frames=100 frame_bytes=1000 messages=25 message_bytes=200 loss=5 to from a
  local -A got
  echo "video conference (each member's channel):"
  conference media
  for n in owner near far walled; do
    a=$(on $n conf-send $frames $frame_bytes)
    [ "$(field rc "$a")" = 0 ] && [ "$(field sent "$a")" = $frames ] || fail "$n could not send its frames: $a"
  done
  for to in owner near far walled; do
    for from in owner near far walled; do
      [ $to = $from ] && continue
      a=$(on $to conf-wait-media "${id[$from]}" $frames 10000)
      got[$to.$from]=$(field intact "$a")
      [ "${got[$to.$from]}" = $frames ] && [ "$(field altered "$a")" = 0 ] && [ "$(field out_of_order "$a")" = 0 ] \
        || fail "$to's frames from $from: $a"
    done
    # Nothing more than that: no frame twice, none refused, none from itself.
    local want=""
    for from in owner near far walled; do [ $to = $from ] || want+="${want:+,}${id[$from]}:$frames:0:0"; done
    want=$(tr ',' '\n' <<<"$want" | sort -n | paste -sd,)
    [ "$(on $to conf-media)" = "media=$want refused=0" ] || fail "$to's frames: $(on $to conf-media)"
  done
  echo "  $frames frames of $frame_bytes bytes from each member, each whole and in order at every other:"
  received
  ended video

  echo "data conference (each member's channel):"
  conference data
  bash "$rig" loss "${netns[near]}" $loss || fail "the rig cannot make near's path lossy"
  echo "  near's path loses $loss% of its UDP datagrams each way from now on"
  local sends="" repeats=""
  # All four send at once, as members of a conference do; then each answers once its own
  # messages were taken (acknowledged, on a UDP kind).
  for n in owner near far walled; do echo "conf-send $messages $message_bytes 60000" >&"${hin[$n]}"; done
  for n in owner near far walled; do
    IFS= read -r -t 120 a <&"${hout[$n]}" || fail "no answer to $n's conf-send"
    [ "$(field rc "$a")" = 0 ] && [ "$(field dropped "$a")" = 0 ] || fail "$n could not send its messages: $a"
    [ $n = near ] && sends=$(field sends "$a")
  done
  for to in owner near far walled; do
    for from in owner near far walled; do
      [ $to = $from ] && continue
      a=$(on $to conf-wait-data $from $messages 60000)
      got[$to.$from]=$(field got "$a")
      [ "${got[$to.$from]}" = $messages ] || fail "$to's messages from $from: $a"
    done
    # Exactly once and in order: no index twice or out of place, none refused, no more than sent.
    a=$(on $to conf-data)
    [ "$(field errors "$a")" = 0 ] && [ "$(field refused "$a")" = 0 ] || fail "$to's messages: $a"
    for from in owner near far walled; do
      [ $to = $from ] || [[ ",$(field data "$a")," = *",$from:$messages,"* ]] || fail "$to's messages: $a"
    done
    [ $to = near ] && repeats=$(field repeats "$a")
  done
  echo "  $messages messages of $message_bytes bytes from each member, each delivered once and in order at every other:"
  received
  echo "  near sent its $messages in $sends datagrams (the lost ones again) and dropped $repeats repeated deliveries"

  # The floor: the owner took it when it joined; far asks, the owner is asked and releases it;
  # near asks (far is asked), walled asks as well and is refused; far releases: near holds it;
  # near releases: free.
  # floor_seen HOLDER: every member sees the floor held by that member id (0: free).
  floor_seen() {
    local m
    for m in owner near far walled; do
      [ "$(field holder "$(on $m conf-wait-floor "$1" 20000)")" = "$1" ] || fail "$m does not see the floor held by $1"
    done
  }
  [ "$(on far conf-floor request)" = rc=0 ] || fail "far cannot ask for the floor"
  [ "$(field asked_by "$(on owner conf-wait-floor "asked:${id[far]}")")" = "${id[far]}" ] || fail "the owner was not asked for the floor"
  [ "$(on owner conf-floor release)" = rc=0 ] || fail "the owner cannot release the floor"
  floor_seen "${id[far]}"
  echo "  floor: far asks, the owner is asked and releases it; all four see far holding it"
  [ "$(on near conf-floor request)" = rc=0 ] || fail "near cannot ask for the floor"
  [ "$(field asked_by "$(on far conf-wait-floor "asked:${id[near]}")")" = "${id[near]}" ] || fail "far was not asked for the floor"
  [ "$(on walled conf-floor request)" = rc=0 ] || fail "walled cannot ask for the floor"
  [ "$(field refused "$(on walled conf-wait-floor refused:1)")" = 1 ] || fail "walled's request was not refused"
  echo "         near asks and far is asked; walled asks as well and is refused, near already waiting"
  [ "$(on far conf-floor release)" = rc=0 ] || fail "far cannot release the floor"
  floor_seen "${id[near]}"
  [ "$(on near conf-floor release)" = rc=0 ] || fail "near cannot release the floor"
  floor_seen 0
  echo "         far releases it: near holds it; near releases it: the floor is free"
  ended data

  for n in owner near far walled; do echo quit >&"${hin[$n]}"; done
  wait "${hosts[@]}" 2>/dev/null
  echo "$((frames * 12)) $((messages * 12)) $loss" >"$work/conference-counts"
}

road_conference() {
  summary "5 conference:         FAILED (see above)"
  in_netns conference_meetings "5 conference:        " || return 0
  local frames messages loss
  read -r frames messages loss <"$work/conference-counts"
  summary "5 conference:         passed, kinds 3, 4, 5 and 6; $frames video frames and $messages data messages" \
    "($loss% loss on near) whole, once and in order; the floor passed; ended by the owner"
}

status=0
for road in install fetch media location analytics conference; do
  echo "== road: $road"
  # Once installed, the client is started as a user starts it: through its launcher.
  [ -s "$work/host" ] && host="$(cat "$work/host")" && [ "$road" != install ] && echo "(the client is started through $host)"
  # Each road in a subshell of its own: a failed check ends that road, and the servers it
  # started end with it.
  ( trap cleanup EXIT; "road_$road" )
  [ $? = 0 ] || status=1
done
echo "== summary"
for road in install fetch media location analytics conference; do cat "$work/summary.$road"; done
if [ "$status" != 0 ]; then
  echo "demo: FAILED; the hosts' logs and the servers' files are kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "demo: every road passed"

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
#      the cache must be empty afterwards.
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
client() {
  [[ "$host" == */ZerivudLauncher ]] || exec "$host"
  local ended="$work/client.$BASHPID"
  mkfifo "$ended" || return 1
  "$host" 9>"$ended" <&0 &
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

road_media() {
  summary "2 media session:      FAILED (see above)"
  export here out host work
  export -f media_sessions client ask fail field
  local rc=0
  "$here/tools/netns-run" bash -c media_sessions 2>"$work/media.stderr" || rc=$?
  if [ "$rc" = 77 ]; then
    echo "skipped: network namespaces are not allowed here"
    summary "2 media session:      skipped, network namespaces are not allowed here"
    return 0
  fi
  cat "$work/media.stderr" >&2
  [ "$rc" = 0 ] || exit 1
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

status=0
for road in install fetch media location analytics; do
  echo "== road: $road"
  # Once installed, the client is started as a user starts it: through its launcher.
  [ -s "$work/host" ] && host="$(cat "$work/host")" && [ "$road" != install ] && echo "(the client is started through $host)"
  # Each road in a subshell of its own: a failed check ends that road, and the servers it
  # started end with it.
  ( trap cleanup EXIT; "road_$road" )
  [ $? = 0 ] || status=1
done
echo "== summary"
for road in install fetch media location analytics; do cat "$work/summary.$road"; done
if [ "$status" != 0 ]; then
  echo "demo: FAILED; the hosts' logs and the servers' files are kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "demo: every road passed"

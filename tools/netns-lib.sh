# shellcheck shell=bash
# Shell functions shared by the namespace rigs (sourced, not run).

# hold_namespace: starts a process in a new network namespace and prints its PID once it is in
# (enter the namespace through /proc/PID/ns/net; killing the process removes it).
hold_namespace() {
  unshare -n sleep 100000 </dev/null >/dev/null 2>&1 &
  local pid=$!
  local own
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 1 1000); do
    if [ "$(readlink /proc/$pid/ns/net 2>/dev/null)" != "$own" ]; then
      echo "$pid"
      return 0
    fi
    sleep 0.01
  done
  kill "$pid"
  echo "the namespace of $pid never appeared" >&2
  return 1
}

# in_ns PID COMMAND...: runs a command in the network namespace held by PID.
in_ns() {
  local pid="$1"; shift
  nsenter -t "$pid" -n "$@"
}

# masquerade PID WAN: the namespace of PID forwards and hides what it forwards behind WAN's
# address; packets from outside that belong to no connection it knows are dropped before the
# connection tracker keeps them (so a peer's early packet cannot take the port of a mapping).
masquerade() {
  local pid="$1" wan="$2"
  in_ns "$pid" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$pid" nft add table ip nat
  in_ns "$pid" nft "add chain ip nat post { type nat hook postrouting priority 100 ; }"
  in_ns "$pid" nft add rule ip nat post oifname "$wan" masquerade
  in_ns "$pid" nft add table ip guard
  in_ns "$pid" nft "add chain ip guard inbound { type filter hook input priority 0 ; }"
  in_ns "$pid" nft add rule ip guard inbound iifname "$wan" ct state new drop
  in_ns "$pid" nft "add chain ip guard passing { type filter hook forward priority 0 ; }"
  in_ns "$pid" nft add rule ip guard passing iifname "$wan" ct state new drop
}

# wait_line FILE PATTERN: waits (5 s at most) until a line of FILE matches; prints it.
wait_line() {
  for _ in $(seq 1 500); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  return 1
}

# session_servers OUT WORK IP TRAVERSAL_PORT: the servers of media sessions and conferences on
# IP in this namespace: the TCP relay server (a port of its own), the traversal server and the
# session library's hub, which asks the relay for pairings (programs from OUT, their output and
# the hub's socket in WORK). Each server's PID goes into WORK/pids; prints
#   hub PATH   traversal IP PORT   relay IP PORT   (a line each)
session_servers() {
  local out="$1" work="$2" ip="$3" stun_port="$4" relay_port
  [ -x "$out/wirevane_hub" ] && [ -x "$out/tcp_relay" ] && [ -x "$out/traversal_server" ] || {
    echo "wirevane_hub, tcp_relay or traversal_server is missing in $out" >&2
    return 1
  }
  "$out/tcp_relay" --ip "$ip" --port 0 </dev/null >"$work/relay.out" 2>&1 &
  echo $! >>"$work/pids"
  "$out/traversal_server" --ip "$ip" --port "$stun_port" </dev/null >"$work/traversal.out" 2>&1 &
  echo $! >>"$work/pids"
  relay_port=$(wait_line "$work/relay.out" '^port ' | cut -d' ' -f2) || {
    echo "the relay server did not start" >&2
    return 1
  }
  wait_line "$work/traversal.out" '^port ' >/dev/null || {
    echo "the traversal server did not start" >&2
    return 1
  }
  "$out/wirevane_hub" --socket "$work/hub" --relay "$ip:$relay_port" </dev/null >"$work/hub.out" 2>&1 &
  echo $! >>"$work/pids"
  wait_line "$work/hub.out" '^ready' >/dev/null || {
    echo "the hub did not start" >&2
    return 1
  }
  echo "hub $work/hub"
  echo "traversal $ip $stun_port"
  echo "relay $ip $relay_port"
}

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

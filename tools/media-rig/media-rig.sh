#!/usr/bin/env bash
# Two media peers on their own addresses in their own network namespaces, with the session
# library's hub, the TCP relay server and the traversal server, made inside the caller's own
# network namespace (run it from a test or road under tools/netns-run). The caller's namespace
# is the network between the peers: it routes between them and holds the servers, so nftables
# rules there can cut the peers' direct paths while the servers stay reachable (the hub's Unix
# socket is not a network path at all).
#
#   media-rig.sh up OUT WORK [--nat a|b|ab]
#     OUT: the folder with wirevane_hub, tcp_relay and traversal_server; WORK: a folder for the
#     hub's socket and the servers' output. Prints one line each:
#       peer a PID IP      the namespace of peer a (enter it through /proc/PID/ns/net) and the
#       peer b PID IP      address the peer's host binds (10.5.1.2, 10.5.2.2; behind a NAT
#                          10.6.1.2, 10.6.2.2, seen outside as 10.5.1.2, 10.5.2.2)
#       hub PATH           the hub's socket
#       traversal IP PORT  the traversal server
#       relay IP PORT      the relay server (the hub asks it for pairings)
#   media-rig.sh block WHAT...            what is dropped between the peers from now on: none,
#                                         tcp, udp, all; tcp-to-a drops connections from b to a
#   media-rig.sh down WORK                ends the servers and the namespaces
#
#   caller's namespace   lo 10.5.0.1 (servers), mra 10.5.1.1/24, mrb 10.5.2.1/24, forwarding,
#                        table inet mediarig (the block rules)
#   peer namespace       eth0 10.5.X.2/24, default via 10.5.X.1
#   with --nat: router   wan 10.5.X.2/24, lan 10.6.X.1/24, masquerade on wan (netns-lib.sh)
#               peer     eth0 10.6.X.2/24, default via 10.6.X.1
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../netns-lib.sh"

readonly server_ip=10.5.0.1 traversal_port=3478
readonly port_range="35000 60999"  # as tools/netns-run: clear of the fixed ports the peers bind

die() {
  echo "media-rig: $*" >&2
  exit 1
}

# peer_link NAME X NAT: the link from the caller's namespace to peer X (1 or 2); prints
# "PID IP" of the peer's namespace and own address; with NAT=1 a router namespace in between.
peer_link() {
  local name="$1" x="$2" nat="$3" peer router
  peer=$(hold_namespace)
  echo "$peer" >>"$work/pids"
  ip link add "mr$name" type veth peer name eth0 netns "$peer"
  ip addr add "10.5.$x.1/24" dev "mr$name"
  ip link set "mr$name" up
  in_ns "$peer" ip link set lo up
  in_ns "$peer" sh -c "echo '$port_range' >/proc/sys/net/ipv4/ip_local_port_range"
  if [ "$nat" = 1 ]; then
    router=$(hold_namespace)
    echo "$router" >>"$work/pids"
    in_ns "$peer" ip link set eth0 netns "$router"
    in_ns "$router" ip link set lo up
    in_ns "$router" ip link set eth0 name wan
    in_ns "$router" ip addr add "10.5.$x.2/24" dev wan
    in_ns "$router" ip link set wan up
    in_ns "$router" ip route add default via "10.5.$x.1"
    in_ns "$router" ip link add lan type veth peer name eth0 netns "$peer"
    in_ns "$router" ip addr add "10.6.$x.1/24" dev lan
    in_ns "$router" ip link set lan up
    masquerade "$router" wan
    in_ns "$peer" ip addr add "10.6.$x.2/24" dev eth0
    in_ns "$peer" ip link set eth0 up
    in_ns "$peer" ip route add default via "10.6.$x.1"
    echo "$peer 10.6.$x.2"
  else
    in_ns "$peer" ip addr add "10.5.$x.2/24" dev eth0
    in_ns "$peer" ip link set eth0 up
    in_ns "$peer" ip route add default via "10.5.$x.1"
    echo "$peer 10.5.$x.2"
  fi
}

# block WHAT...: the rules between the peers' outside addresses from now on; each WHAT is none,
# tcp, udp or all (both ways), or tcp-to-a (connections from b to a; a's own connections to b
# and their replies pass).
block() {
  nft flush chain inet mediarig peers
  local what
  for what in "$@"; do
    case "$what" in
      none) ;;
      tcp | udp) block_more "$what" ;;
      all) block_more tcp udp ;;
      tcp-to-a) nft add rule inet mediarig peers ip saddr 10.5.2.2 ip daddr 10.5.1.2 tcp flags syn / syn,ack drop ;;
      *) die "block: none, tcp, udp, all or tcp-to-a, not $what" ;;
    esac
  done
}
# block_more WHAT...: as block, keeping the rules already there.
block_more() {
  local what
  for what in "$@"; do
    nft add rule inet mediarig peers ip saddr 10.5.1.2 ip daddr 10.5.2.2 meta l4proto "$what" drop
    nft add rule inet mediarig peers ip saddr 10.5.2.2 ip daddr 10.5.1.2 meta l4proto "$what" drop
  done
}

up() {
  local out="$1" nat="${3:-}"
  work="$2"
  mkdir -p "$work"
  : >"$work/pids"
  ip link set lo up
  ip addr add "$server_ip/32" dev lo
  sysctl -qw net.ipv4.ip_forward=1
  nft add table inet mediarig
  nft "add chain inet mediarig peers { type filter hook forward priority 0 ; }"

  local a b
  a=$(peer_link a 1 "$([[ "$nat" == *a* ]] && echo 1 || echo 0)")
  b=$(peer_link b 2 "$([[ "$nat" == *b* ]] && echo 1 || echo 0)")

  local servers
  servers=$(session_servers "$out" "$work" "$server_ip" "$traversal_port") || die "the servers did not start"

  echo "peer a $a"
  echo "peer b $b"
  echo "$servers"
}

down() {
  local pid
  [ -f "$1/pids" ] || return 0
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$1/pids"
  rm -f "$1/pids"
}

case "${1:-}" in
  up)
    [ $# -ge 3 ] || die "usage: media-rig.sh up OUT WORK [--nat a|b|ab]"
    nat=""
    [ "${4:-}" = "--nat" ] && nat="${5:-}"
    # Whatever was started goes again when the rig cannot be completed.
    # shellcheck disable=SC2064  # the folder is fixed now, while $3 is still this script's
    trap "down '$3'" EXIT
    up "$2" "$3" "$nat"
    trap - EXIT
    ;;
  block)
    shift
    [ $# -gt 0 ] || die "usage: media-rig.sh block WHAT..."
    block "$@"
    ;;
  down) down "${2:-}" ;;
  *) die "usage: media-rig.sh up OUT WORK [--nat a|b|ab] | block WHAT... | down WORK" ;;
esac

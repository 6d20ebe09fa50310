#!/usr/bin/env bash
# The network of the conference runs (the end-to-end tests and the demo's conference road), made
# inside the caller's own network namespace (run it under tools/netns-run):
#
#   caller's namespace  br0 10.1.0.1/24: the public side, where the servers listen
#   router a            10.1.0.2 outside, 10.2.0.1 inside, masquerade: the owner's office
#                       (both routers drop what comes from outside for no known connection)
#     owner             10.2.0.2
#     near              10.2.0.3   (beside the owner: local UDP)
#   router b            10.1.0.3 outside, 10.3.0.1 inside, masquerade
#     far               10.3.0.2   (behind another NAT: traversal UDP)
#   walled              10.1.0.4   on the public side, but no UDP between it and router a
#                                  (its path to the owner is the relay's TCP)
#
# Prints "NAME PID" for each namespace (owner near far walled a b): a sleeping process holds
# it (enter it through /proc/PID/ns/net); killing the processes removes the rig.
#
#   conference-rig.sh loss PID PERCENT   drops that share of UDP both ways in PID's namespace
set -euo pipefail

if [ "${1:-}" = loss ]; then
  nsenter -t "$2" -n nft add table inet loss
  for hook in input output; do
    nsenter -t "$2" -n nft "add chain inet loss $hook { type filter hook $hook priority 0 ; }"
    nsenter -t "$2" -n nft add rule inet loss "$hook" meta l4proto udp numgen random mod 100 "<" "$3" drop
  done
  exit 0
fi

source "$(dirname "$0")/../netns-lib.sh"

declare -A ns
# A rig that could not be finished leaves no namespace holder behind.
trap 'for p in "${ns[@]}"; do kill "$p" 2>/dev/null; done' ERR
for n in owner near far walled a b; do ns[$n]=$(hold_namespace); done
on() { local n=$1; shift; in_ns "${ns[$n]}" "$@"; }
# Outgoing connections keep off Velcona's fixed ports, as in the caller's namespace.
for n in "${!ns[@]}"; do
  on "$n" sh -c 'echo "35000 60999" >/proc/sys/net/ipv4/ip_local_port_range' 2>/dev/null || true
done

# wire NS IFACE ADDR BRIDGE-NS BRIDGE: a veth from a bridge (here, or in BRIDGE-NS) into NS
wire() {
  local n=$1 dev=$2 addr=$3 bns=$4 br=$5
  local here=()
  [ "$bns" = self ] || here=(nsenter -t "${ns[$bns]}" -n)
  "${here[@]}" ip link add "$dev-br" type veth peer name "$dev"
  "${here[@]}" ip link set "$dev" netns "${ns[$n]}"
  "${here[@]}" ip link set "$dev-br" master "$br" up
  on "$n" ip link set lo up
  on "$n" ip addr add "$addr" dev "$dev"
  on "$n" ip link set "$dev" up
}

ip link set lo up
ip link del br0 2>/dev/null || true  # left by an earlier rig in this namespace
ip link add br0 type bridge
ip addr add 10.1.0.1/24 dev br0
ip link set br0 up
wire a a-out 10.1.0.2/24 self br0
wire b b-out 10.1.0.3/24 self br0
wire walled w-out 10.1.0.4/24 self br0

for r in a b; do
  on "$r" ip link add lan type bridge
  masquerade "${ns[$r]}" "$r-out"
done
on a ip addr add 10.2.0.1/24 dev lan
on a ip link set lan up
on b ip addr add 10.3.0.1/24 dev lan
on b ip link set lan up
wire owner o-in 10.2.0.2/24 a lan
wire near n-in 10.2.0.3/24 a lan
wire far f-in 10.3.0.2/24 b lan
on owner ip route add default via 10.2.0.1
on near ip route add default via 10.2.0.1
on far ip route add default via 10.3.0.1

on walled nft add table inet wall
for hook in input output; do
  on walled nft "add chain inet wall $hook { type filter hook $hook priority 0 ; }"
done
on walled nft add rule inet wall input ip saddr 10.1.0.2 meta l4proto udp drop
on walled nft add rule inet wall output ip daddr 10.1.0.2 meta l4proto udp drop

for n in owner near far walled a b; do echo "$n ${ns[$n]}"; done

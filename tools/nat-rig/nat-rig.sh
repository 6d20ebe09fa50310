#!/usr/bin/env bash
# A private network behind a NAT, made inside the caller's own network namespace (run it from a
# test that runs under tools/netns-run):
#
#   caller's namespace   out0 10.1.0.1/24  (the public side: peers and servers bind here)
#   router namespace     rtr-out 10.1.0.2/24, rtr-in 10.2.0.1/24, masquerade on rtr-out (netns-lib.sh)
#   private namespace    a-in 10.2.0.2/24, default route via 10.2.0.1
#
# Prints "router PID" and "private PID": each namespace is held by a sleeping process of that
# PID (enter it through /proc/PID/ns/net); killing the two processes removes the rig.
set -euo pipefail

. "$(dirname "$0")/../netns-lib.sh"

router=$(hold_namespace)
private=$(hold_namespace)
in_router() { in_ns "$router" "$@"; }
in_private() { in_ns "$private" "$@"; }

ip link set lo up
ip link add out0 type veth peer name rtr-out
ip link set rtr-out netns "$router"
ip addr add 10.1.0.1/24 dev out0
ip link set out0 up

in_router ip link set lo up
in_router ip addr add 10.1.0.2/24 dev rtr-out
in_router ip link set rtr-out up
in_router ip link add rtr-in type veth peer name a-in
in_router ip link set a-in netns "$private"
in_router ip addr add 10.2.0.1/24 dev rtr-in
in_router ip link set rtr-in up
masquerade "$router" rtr-out

in_private ip link set lo up
in_private ip addr add 10.2.0.2/24 dev a-in
in_private ip link set a-in up
in_private ip route add default via 10.2.0.1

echo "router $router"
echo "private $private"

#!/bin/sh
# Runs a command in a private network namespace whose loopback carries the
# band's multicast group, so that clients on this one host hear each other
# without touching the machine's network.
exec unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on &&
    ip route add 239.255.0.0/16 dev lo && exec "$@"' in_netns_multicast "$@"

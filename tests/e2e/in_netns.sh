#!/bin/sh
# Runs a command in a private network namespace with only loopback up, so tests
# can use the real ports without touching the machine or each other.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in_netns "$@"

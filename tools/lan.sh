#!/bin/sh
# A LAN on one machine: hosts 1 to N, each a network namespace of its own
# with the address 10.77.0.K/24 on its interface lan0, joined through veth
# pairs to knockwright-hub in another namespace, which delays, jitters and
# drops frames on each host's link as told. Run it as root of a private user
# and network namespace, which it leaves untouched:
#
#   unshare -rn tools/lan.sh [OPTION...] [-- COMMAND [ARG...]]
#
#   --hosts N                N hosts (2 to 200; default 2)
#   --delay K:BASE[:JITTER]  host K's link delays every frame, each way, by
#                            BASE ms plus up to JITTER ms drawn per frame
#   --delay-towards K:BASE[:JITTER]
#                            the same, but only the frames on their way to
#                            host K; those it sends cross at once
#   --loss K:PERCENT         host K's link drops that share of the frames, each way
#   --block-multicast K      no IPv4 multicast to or from host K
#   --seed N                 the hub's seed for the jitter and the losses (default 1)
#   --hub PATH               the hub (default $KW_HUB, else build/tools/knockwright-hub)
#
# With a COMMAND it runs it with KW_LAN_HOSTS=N and KW_LAN_HOST1 to
# KW_LAN_HOSTN set to the prefix that runs a program in that host
# ($KW_LAN_HOST2 ip -br addr), KW_LAN_HUB to the one for the hub's namespace,
# where host K's link is the interface hK ($KW_LAN_HUB ip link set h2 down
# cuts host 2 off), and KW_LAN_HUB_PID to the hub's process id; then takes
# the LAN down and exits with the command's status.
# Without one it prints
#   hub PID nsenter -t PID -n           the hub's process, its namespace's prefix
#   host K 10.77.0.K nsenter -t PID -n  a line per host
#   ready
# and holds the LAN until its standard input ends or it gets SIGTERM or
# SIGINT. Its processes end with it, however it ends.
set -eu

say() { echo "lan.sh: $*" >&2; }
die() {
    say "$*"
    exit 1
}

hosts=2
hub="${KW_HUB:-$(dirname "$0")/../build/tools/knockwright-hub}"
hubArgs=""
named=""
while [ "$#" -gt 0 ]; do
    case "$1" in
    --) shift && break ;;
    --hosts | --delay | --delay-towards | --loss | --block-multicast | --seed | --hub)
        [ "$#" -ge 2 ] || die "$1 needs a value"
        case "$1" in
        --hosts) hosts="$2" ;;
        --hub) hub="$2" ;;
        --seed) hubArgs="$hubArgs --seed $2" ;;
        *)
            # Host K's port on the hub is hK.
            host="${2%%:*}"
            case "$host" in
            '' | *[!0-9]*) die "$1 needs a host number first, not $2" ;;
            esac
            [ "$1" = --block-multicast ] || [ "$host" != "$2" ] ||
                die "$1 needs a host number and a value after a colon, not $2"
            named="$named $host"
            case "$1" in
            --delay) eval "delay$host=\${2#*:}" ;;
            --delay-towards)
                eval "delay$host=\${2#*:}"
                hubArgs="$hubArgs --towards-host-only h$host"
                ;;
            *) hubArgs="$hubArgs $1 h$2" ;;
            esac
            ;;
        esac
        shift 2
        ;;
    *) die "unknown argument $1 (see the comment at the top of $0)" ;;
    esac
done
case "$hosts" in
'' | *[!0-9]*) die "--hosts needs a number from 2 to 200, not $hosts" ;;
esac
if [ "$hosts" -lt 2 ] || [ "$hosts" -gt 200 ]; then
    die "--hosts needs a number from 2 to 200, not $hosts"
fi
for host in $named; do
    if [ "$host" -lt 1 ] || [ "$host" -gt "$hosts" ]; then
        die "there is no host $host of $hosts"
    fi
done
[ -x "$hub" ] || die "no hub at $hub (build the target knockwright-hub, or name it with --hub)"
for tool in ip ethtool nsenter unshare setpriv setsid; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (tools/install-deps.sh build)"
done

# Every process started here dies with this shell (--pdeathsig), also when it
# is killed; the normal end stops them first and waits for them.
pids=""
work=""
command=""
finish() {
    # The command's session: what it left running in the hosts goes too.
    [ -z "$command" ] || kill -TERM "-$command" 2>/dev/null || true
    # shellcheck disable=SC2086 # a list of process ids
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    pids=""
    [ -z "$work" ] || rm -rf "$work"
}
trap finish EXIT
trap 'finish; exit 143' TERM
trap 'finish; exit 130' INT

# A namespace held by a sleeping process; sets $holder to its process id.
newNamespace() {
    setpriv --pdeathsig KILL unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
    holder=$!
    pids="$pids $holder"
    ours="$(readlink /proc/self/ns/net)"
    tries=1000
    while [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null || echo "$ours")" = "$ours" ]; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || die "a namespace never came (unshare -n failed?)"
        sleep 0.01
    done
}

newNamespace
hubNs=$holder
inHub() { nsenter -t "$hubNs" -n "$@"; }
# The hub's own ends carry no addresses; IPv6 would give them some and send
# its own frames to every host.
inHub sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6' 2>/dev/null || true

hostNs=""
k=1
while [ "$k" -le "$hosts" ]; do
    newNamespace
    hostNs="$hostNs $holder"
    inHub ip link add "h$k" type veth peer name lan0 netns "$holder"
    # A frame the hub copies has to be whole: with the checksums and the
    # segmentation left to a card that is not there, the copies would carry
    # no checksum or be larger than the link.
    nsenter -t "$holder" -n ethtool -K lan0 tx off >/dev/null ||
        die "host $k's checksums could not be left to the host (ethtool -K lan0 tx off)"
    for offload in sg tso gso gro; do
        inHub ethtool -K "h$k" "$offload" off >/dev/null 2>&1 || true
        nsenter -t "$holder" -n ethtool -K lan0 "$offload" off >/dev/null 2>&1 || true
    done
    inHub ip link set "h$k" up
    nsenter -t "$holder" -n sh -c "ip link set lo up &&
        ip addr add 10.77.0.$k/24 brd + dev lan0 &&
        ip link set lan0 up &&
        ip route add 239.255.0.0/16 dev lan0" ||
        die "host $k could not be set up"
    delay=0
    eval "delay=\${delay$k:-0}"
    hubArgs="$hubArgs --port h$k:$delay"
    k=$((k + 1))
done

# The hub says "ready" on a pipe once its ports are open.
work="$(mktemp -d "${TMPDIR:-/tmp}/knockwright-lan-XXXXXX")"
mkfifo "$work/ready"
# shellcheck disable=SC2086 # the hub's arguments are words without spaces
setpriv --pdeathsig TERM nsenter -t "$hubNs" -n "$hub" $hubArgs >"$work/ready" </dev/null &
hubPid=$!
pids="$pids $hubPid"
read -r line <"$work/ready" || line=""
[ "$line" = ready ] || die "the hub did not start (its arguments:$hubArgs)"

exec 3<&0
if [ "$#" -gt 0 ]; then
    export KW_LAN_HOSTS="$hosts" KW_LAN_HUB="nsenter -t $hubNs -n" KW_LAN_HUB_PID="$hubPid"
    k=1
    for pid in $hostNs; do
        export "KW_LAN_HOST$k=nsenter -t $pid -n"
        k=$((k + 1))
    done
    # A session of its own, which the end of the LAN ends whole.
    setsid -w "$@" <&3 &
    command=$!
    pids="$pids $command"
    status=0
    wait "$command" || status=$?
    finish
    trap - EXIT
    exit "$status"
fi

echo "hub $hubPid nsenter -t $hubNs -n"
k=1
for pid in $hostNs; do
    echo "host $k 10.77.0.$k nsenter -t $pid -n"
    k=$((k + 1))
done
echo ready
# Blocks until the standard input ends; a signal's trap ends the wait.
setpriv --pdeathsig KILL cat <&3 >/dev/null 2>&1 &
pids="$pids $!"
wait $! || true

#!/bin/sh
# The one-way delay through the LAN's hub (tools/lan.sh), and how much of it
# is the hub's own beyond the delays it is told. Usage:
#   bench/hub_delay.sh [COUNT]
# Sends COUNT datagrams (default 1000) 50 ms apart from host 1 to host 2, each
# carrying its send time on the machine's steady clock, which every namespace
# shares, and prints the distribution of the delays for
#   direct   two namespaces joined by one veth pair, no hub: the kernel's part
#   0        the hub with no delay: what forwarding through it costs
#   4        4 ms on each link (8 ms from host to host): forwarding and timer
#   4+16     4 ms plus a jitter of 0 to 16 ms on each link, against the sum of
#            the two uniform jitters' own quantiles
# and the hub's CPU time over each run. KW_BENCH_NO_BUILD=1 skips the
# install and the build (build/ must hold knockwright-hub and hub_delay).
set -eu
cd "$(dirname "$0")/.."
count="${1:-1000}"
interval=50

if [ "${KW_BENCH_INSIDE:-}" = "" ] && [ -z "${KW_BENCH_NO_BUILD:-}" ]; then
    tools/install-deps.sh build
    cmake --preset default >/dev/null
    cmake --build --preset default -j2 --target knockwright-hub hub_delay >/dev/null
fi
probe="$PWD/build/bench/hub_delay"

# Receives in host $1's prefix, sends from $2's, and prints the delays in ms
# one a line; run inside the LAN.
measure() {
    out="$(mktemp)"
    $1 "$probe" receive 9000 "$count" >"$out" &
    receiver=$!
    tries=200
    until grep -q listening "$out"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || exit 1
        sleep 0.05
    done
    $2 "$probe" send "$3" 9000 "$count" "$interval"
    wait "$receiver"
    grep -v listening "$out" | awk '{ printf "%.4f\n", $2 / 1000 }'
    rm -f "$out"
}

# Clock ticks the hub's process has run for.
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Inside the LAN (lan.sh's command): the delays, then "cpu SECONDS".
if [ "${KW_BENCH_INSIDE:-}" = lan ]; then
    before="$(cpuTicks "$KW_LAN_HUB_PID")"
    measure "$KW_LAN_HOST2" "$KW_LAN_HOST1" 10.77.0.2
    echo "cpu $(($(cpuTicks "$KW_LAN_HUB_PID") - before))"
    exit 0
fi
# Inside a private namespace, joined to a second one by a bare veth pair.
if [ "${KW_BENCH_INSIDE:-}" = direct ]; then
    ip link set lo up
    setpriv --pdeathsig KILL unshare -n sleep infinity &
    holder=$!
    while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
        sleep 0.01
    done
    ip link add here type veth peer name there netns "$holder"
    ip addr add 10.78.0.1/24 dev here && ip link set here up
    nsenter -t "$holder" -n sh -c 'ip addr add 10.78.0.2/24 dev there && ip link set there up'
    measure "nsenter -t $holder -n" "" 10.78.0.2
    echo "cpu 0"
    kill "$holder"
    exit 0
fi

# Prints a run's line: its name, what the links add by themselves (ms), the
# delays' quantiles and what lies beyond the nominal ones.
report() {
    sort -n | awk -v name="$1" -v nominal="$2" -v count="$count" -v tick="$(getconf CLK_TCK)" \
        -v seconds="$((count * interval / 1000))" -v jitter="$3" '
        /^cpu / { cpu = $2 / tick / seconds * 100; next }
        { delay[n++] = $1 }
        function at(q) { return delay[int(q * (n - 1) + 0.5)] }
        # The quantile q of the sum of two uniform jitters from 0 to j.
        function ideal(q) {
            if (q <= 0.5) return nominal + jitter * sqrt(2 * q)
            return nominal + 2 * jitter - jitter * sqrt(2 * (1 - q))
        }
        END {
            printf "%-8s %4d/%d  %7.3f %7.3f %7.3f %7.3f %7.3f   %6.3f %6.3f %6.3f  %5.2f %%\n",
                name, n, count, at(0), at(0.01), at(0.5), at(0.99), at(1),
                at(0.01) - ideal(0.01), at(0.5) - ideal(0.5), at(0.99) - ideal(0.99), cpu
            # Drawn jitters scatter a sample'"'"'s quantiles around the ideal ones
            # by about this much (one standard error).
            if (jitter > 0)
                printf "         (%d draws stray from the ideal p1 and p99 by about %.2f ms, p50 by %.2f ms)\n",
                    n, jitter * sqrt(0.0099 / 0.02 / n), jitter * 0.5 / sqrt(n)
        }'
}

echo "One-way delay host 1 -> host 2 over $count datagrams, $interval ms apart (ms); the"
echo "hub's own share is the delay less what the links were told (the quantile of"
echo "the nominal delay; for 4+16, of 8 ms plus two uniform jitters of 0-16 ms)."
echo
echo "run      received      min      p1     p50     p99     max   own p1 own p50 own p99  hub CPU"
KW_BENCH_INSIDE=direct unshare -rn "$0" "$count" | report direct 0 0
KW_BENCH_INSIDE=lan unshare -rn tools/lan.sh -- "$0" "$count" | report 0 0 0
KW_BENCH_INSIDE=lan unshare -rn tools/lan.sh --delay 1:4 --delay 2:4 -- "$0" "$count" |
    report 4 8 0
KW_BENCH_INSIDE=lan unshare -rn tools/lan.sh --delay 1:4:16 --delay 2:4:16 -- "$0" "$count" |
    report 4+16 8 16

#!/bin/sh
# A band across machines: the demo server and each client on a host of its
# own on a LAN on one machine (tools/lan.sh, links slowed by the hub), every
# client playing into one private PulseAudio daemon on its own channel of
# one null sink, recorded on one clock. Usage:
#   bench/band_lan.sh [SECONDS] [WHAT...]
# SECONDS (default 60) is how long the long runs play at tempo 120; WHAT is
# any of
#   wired wifi wifi-towards changes late-joiner late-joiner-wifi leaver blocked
#              the scenarios (bench/README.md, "A band across machines")
#   converge   16 silent clients started together, each timed until it says
#              that it clicks with the 15 others: on one host, then each on a
#              host of its own, wired, then behind 4 + 0-16 ms each way
#   cpu        a client in a band of four against one alone, at tempo 120
#              for 60 s, three times
#   plot       the offsets of every scenario, from bench/results, drawn into
#              bench/band_lan_offsets.png
#   all        all of these (the default)
# The reports go to bench/results/band-lan*.txt, each beat's offsets to
# bench/results/band-lan-NAME-cK.offsets.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ "$#" -eq 0 ] || shift
what="${*:-all}"
scenarios="wired wifi wifi-towards changes late-joiner late-joiner-wifi leaver blocked"

plot() {
    {
        echo "set terminal pngcairo size 1600,1800 font ',10'"
        echo "set output 'bench/band_lan_offsets.png'"
        echo "set multiplot layout 4,2 title 'Each client after client 1 (wired), per beat of client 1, in ms; circles: the first click of a tempo'"
        echo "set xlabel 'beat'; set ylabel 'ms'; set grid; set key top right"
        for each in $scenarios; do
            title="$(sed -n "s/^== $each: //p" bench/results/band-lan.txt)"
            echo "set title \"$each: $title\""
            line="plot 'bench/results/band-lan-$each-c2.offsets' using 1:2 with linespoints pt 7 ps 0.4 lc rgb '#1f77b4' title 'client 2'"
            if [ -s "bench/results/band-lan-$each-c3.offsets" ]; then
                line="$line, 'bench/results/band-lan-$each-c3.offsets' using 1:2 with linespoints pt 7 ps 0.4 lc rgb '#2ca02c' title 'client 3'"
            fi
            line="$line, 'bench/results/band-lan-$each-c2.offsets' using 1:(\$3 == 1 ? \$2 : 1/0) with points pt 6 ps 1.6 lc rgb '#d62728' title 'first of a tempo'"
            echo "$line"
        done
        echo "unset multiplot"
    } | gnuplot
    echo "drawn: bench/band_lan_offsets.png"
}

tools/install-deps.sh build test tools
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" \
    --target knockwright knockwright-demo-server knockwright-hub band_lan >/dev/null

. bench/sound_servers.sh
runtime="$(mktemp -d /tmp/knockwright-band-lan-XXXXXX)"
chmod 700 "$runtime"
cleanup() { endServers; }
trap cleanup EXIT
export HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
startPulseAudio band
# One null sink of three channels, a remap sink on each for one client;
# without remix=no the centre would get a mix of the left and the right.
pactl load-module module-null-sink sink_name=lan channels=3 \
    channel_map=front-left,front-right,front-center sink_properties=device.description=lan >/dev/null
k=1
for channel in front-left front-right front-center; do
    pactl load-module module-remap-sink "sink_name=c$k" master=lan channels=1 \
        "master_channel_map=$channel" channel_map=mono remix=no "sink_properties=device.description=c$k" \
        >/dev/null
    k=$((k + 1))
done

mkdir -p bench/results
run() {
    mode="$1"
    shift
    tests/e2e/in_netns.sh build/bench/band_lan "$mode" build/knockwright \
        build/tools/knockwright-demo-server data/kick.mp3 "$@"
}
chosen=""
for each in $what; do
    case " all $scenarios converge cpu plot " in
    *" $each "*) ;;
    *)
        echo "band_lan.sh: unknown $each (see the comment at the top of $0)" >&2
        exit 2
        ;;
    esac
    case " $scenarios " in
    *" $each "*) chosen="$chosen $each" ;;
    esac
done
[ "$what" != all ] || chosen="$scenarios"

if [ -n "$chosen" ]; then
    {
        echo "load before: $(uptime)"
        # shellcheck disable=SC2086 # the names are words
        run scenarios "$seconds" bench/results $chosen
        echo "load after: $(uptime)"
    } | tee bench/results/band-lan.txt
fi
case " $what " in
*" all "* | *" converge "*)
    {
        echo "load before: $(uptime)"
        run converge 16 one-host
        run converge 16 wired
        run converge 16 wifi
        echo "load after: $(uptime)"
    } | tee bench/results/band-lan-converge.txt
    ;;
esac
case " $what " in
*" all "* | *" cpu "*)
    {
        echo "load before: $(uptime)"
        run cpu 60 3
        echo "load after: $(uptime)"
    } | tee bench/results/band-lan-cpu.txt
    ;;
esac
case " $what " in
*" all "* | *" plot "*) plot ;;
esac

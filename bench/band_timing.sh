#!/bin/sh
# A band on one clock: two clients on one server, each through its own way to
# the left or the right channel of one null sink, recorded together. Usage:
#   bench/band_timing.sh [SECONDS_AT_TEMPO_120] [PAIR|all]
# SECONDS defaults to 60; PAIR is one of
#   pulseaudio-alsa   PulseAudio (libpulse) and ALSA through its PulseAudio plugin
#   pipewire-pulse    native PipeWire and PipeWire's PulseAudio server
#   pulseaudio-pulseaudio  PulseAudio (libpulse) twice: the control for
#                     pulseaudio-alsa (not in all)
#   latency-50        PulseAudio twice, the right client with 50 ms more --latency
#   quantum           native PipeWire and its PulseAudio server, the graph's
#                     quantum forced to 8192 half-way (both clients --latency 400)
#   all               each in turn; the reports go to bench/results/band-PAIR.txt
#                     and each beat's offset is drawn into bench/band_offsets.png
# KW_BENCH_CLIENT=PATH runs that client (another build, to compare) instead of
# build/knockwright.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
pair="${2:-all}"
pairs="pulseaudio-alsa pipewire-pulse latency-50 quantum"

plot() {
    {
        echo "set terminal pngcairo size 1600,900 font ',11'"
        echo "set output 'bench/band_offsets.png'"
        echo "set multiplot layout 2,2 title 'Right client after left, less the offset expected, tempo 120 (ms)'"
        echo "set xlabel 'beat'; set ylabel 'ms'; set grid; set key off"
        for each in $pairs; do
            echo "set title '$each'"
            echo "plot 'bench/results/band-$each.offsets' using 1:2 with linespoints pt 7 ps 0.5"
        done
        echo "unset multiplot"
    } | gnuplot
    echo "drawn: bench/band_offsets.png"
}

if [ "$pair" = all ]; then
    tools/install-deps.sh tools
    mkdir -p bench/results
    for each in $pairs; do
        "$0" "$seconds" "$each" | tee "bench/results/band-$each.txt"
    done
    plot
    exit 0
fi

case "$pair" in
pulseaudio-alsa | pulseaudio-pulseaudio | latency-50) server=pulseaudio ;;
pipewire-pulse | quantum) server=pipewire ;;
*)
    echo "band_timing.sh: unknown pair $pair" >&2
    exit 2
    ;;
esac

. bench/sound_servers.sh

tools/install-deps.sh build test
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target knockwright band_timing >/dev/null

runtime="$(mktemp -d /tmp/knockwright-band-XXXXXX)"
chmod 700 "$runtime"
cleanup() { endServers; }
trap cleanup EXIT
export HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
if [ "$server" = pulseaudio ]; then
    startPulseAudio band
else
    startPipeWire band
fi
for side in left right; do
    pactl load-module module-remap-sink "sink_name=$side" master=band channels=1 \
        "master_channel_map=front-$side" channel_map=mono \
        "sink_properties=device.description=$side" >/dev/null
done

rightEnv=""
expected=0
unset KW_BENCH_MIDWAY
case "$pair" in
pulseaudio-alsa)
    left="--audio-backend pulseaudio --device left"
    right="--audio-backend alsa --device pulse"
    rightEnv="PULSE_SINK=right"
    ;;
pulseaudio-pulseaudio)
    left="--audio-backend pulseaudio --device left"
    right="--audio-backend pulseaudio --device right"
    ;;
pipewire-pulse)
    left="--audio-backend pipewire --device left"
    right="--audio-backend pulseaudio --device right"
    ;;
latency-50)
    left="--audio-backend pulseaudio --device left"
    right="--audio-backend pulseaudio --device right --latency 250"
    expected=50
    ;;
quantum)
    left="--audio-backend pipewire --device left --latency 400"
    right="--audio-backend pulseaudio --device right --latency 400"
    export KW_BENCH_MIDWAY="pw-metadata -n settings 0 clock.force-quantum 8192 >/dev/null"
    ;;
esac

mkdir -p bench/results
echo "pair: $pair ($seconds s at tempo 120)"
echo "left: $left"
echo "right: $right${rightEnv:+ ($rightEnv)}"
tests/e2e/in_netns.sh build/bench/band_timing "${KW_BENCH_CLIENT:-build/knockwright}" data/kick.mp3 "$seconds" \
    "$left" "$right" "$rightEnv" "$expected" "bench/results/band-$pair.offsets"

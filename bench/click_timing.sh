#!/bin/sh
# Where the clicks land, what they cost: records a private sound server's null
# sink while the client runs against a scripted server in a private network
# namespace. Usage:
#   bench/click_timing.sh [SECONDS_AT_TEMPO_120] [PATH|all]
# SECONDS defaults to 60; PATH is the way the client reaches the sink:
#   pulseaudio      a PulseAudio daemon (the default)
#   pipewire-pulse  PipeWire through its PulseAudio server (libpulse)
#   pipewire        PipeWire through its own protocol (libpipewire), the way
#                   the client takes on a PipeWire desktop
#   wasapi          the Windows client under Wine, whose WASAPI goes through
#                   Wine's PulseAudio driver to a PulseAudio daemon (needs the
#                   Windows build from tools/test-windows.sh in build-win/)
#   jack            a JACK server on its dummy driver (KW_JACK_RATE, 44100;
#                   KW_JACK_PERIOD, 256), recorded from its playback ports'
#                   monitors; klick, where installed, clicks at tempo 120 on
#                   the server's third port meanwhile and is measured beside
#                   the client, and the server's CPU is reported
#   all             each of them in turn; the reports go to bench/results/
#                   and each run's phase per click is drawn into
#                   bench/click_phase.png
#   plot            only draws bench/click_phase.png from bench/results/
# After the measured run the sound server is killed and started again, and the
# time until the clicks are back is reported. KW_BENCH_RECORDER_LATENCY=default
# records with parec's own fragment (about 2 s, which the sink then runs with)
# instead of a short one. KW_BENCH_STALLS=SECONDS[:MS] stops the client for MS
# (300) ms that often at tempo 120, as a machine too busy to run it would, so
# that the sound server runs dry.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
path="${2:-pulseaudio}"
paths="pulseaudio pipewire-pulse pipewire wasapi jack"

# Draws each path's phase per click (from bench/results/) into one picture.
plot() {
    {
        echo "set terminal pngcairo size 1600,1300 font ',11'"
        echo "set output 'bench/click_phase.png'"
        echo "set multiplot layout 3,2 title 'Phase of each click around the best-fitting grid, tempo 120 (ms)'"
        echo "set xlabel 'beat'; set ylabel 'ms'; set grid; set key off"
        for each in $paths; do
            echo "set title '$each'"
            echo "plot 'bench/results/$each.phase' using 1:2 with linespoints pt 7 ps 0.5"
        done
        echo "unset multiplot"
    } | gnuplot
    echo "drawn: bench/click_phase.png"
}

if [ "$path" = all ]; then
    tools/install-deps.sh tools
    mkdir -p bench/results
    for each in $paths; do
        if [ "$each" = wasapi ] && [ ! -f build-win/knockwright.exe ]; then
            echo "click_timing.sh: no build-win/knockwright.exe; run tools/test-windows.sh first" >&2
            exit 1
        fi
        KW_BENCH_PHASES="$PWD/bench/results/$each.phase" "$0" "$seconds" "$each" |
            tee "bench/results/$each.txt"
    done
    plot
    exit 0
fi
if [ "$path" = plot ]; then
    tools/install-deps.sh tools
    plot
    exit 0
fi

case "$path" in
pulseaudio | pipewire-pulse | pipewire | wasapi | jack) ;;
*)
    echo "click_timing.sh: unknown path $path" >&2
    exit 2
    ;;
esac

. bench/sound_servers.sh

# Starts the sound server for $path in $runtime.
startServer() {
    if [ "$path" = pulseaudio ] || [ "$path" = wasapi ]; then
        startPulseAudio kwsink
    elif [ "$path" = jack ]; then
        startJack
    else
        startPipeWire kwsink
    fi
}

# Called by the measuring program, with the environment it inherited.
if [ "${3:-}" = --restart-server ]; then
    runtime="$KW_BENCH_RUNTIME"
    stopServers
    sleep 1
    startServer
    exit 0
fi

tools/install-deps.sh build test
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target knockwright click_timing jack_recorder >/dev/null

runtime="$(mktemp -d /tmp/knockwright-sound-XXXXXX)"
chmod 700 "$runtime"
cleanup() {
    [ -f "$runtime/jackd.log" ] && echo "jackd: $(grep -c XRun "$runtime/jackd.log") late periods (xruns)"
    endServers
}
trap cleanup EXIT

export HOME="$runtime" XDG_RUNTIME_DIR="$runtime" KW_BENCH_RUNTIME="$runtime"
export KW_BENCH_RESTART="$PWD/bench/click_timing.sh $seconds $path --restart-server"
latency=20
if [ "$path" = pulseaudio ] || [ "$path" = wasapi ]; then
    export KW_BENCH_CLIENT_ARGS="--audio-backend pulseaudio"
else
    # The default 2 s fragment loses the end of the recording when parec stops.
    latency=50
    # Left to choose, the client takes PipeWire's own way; pipewire-pulse
    # measures its PulseAudio server.
    if [ "$path" = pipewire ]; then
        export KW_BENCH_CLIENT_ARGS="--audio-backend pipewire"
    else
        export KW_BENCH_CLIENT_ARGS="--audio-backend pulseaudio"
    fi
fi
latency="${KW_BENCH_RECORDER_LATENCY:-$latency}"
startServer
if [ "$path" = jack ]; then
    export KW_BENCH_CLIENT_ARGS="--audio-backend jack" KW_BENCH_RATE="${KW_JACK_RATE:-44100}"
    export KW_BENCH_RECORDER="$PWD/build/tests/jack_recorder system:monitor_1 system:monitor_2"
    export KW_BENCH_SERVER_PID="$(head -n 1 "$runtime/pids")"
    if command -v klick >/dev/null; then
        # Every beat alike (no accent), on a port of its own.
        export KW_BENCH_BESIDE="$(command -v klick) -n klick -e -p system:playback_3 120"
        export KW_BENCH_BESIDE_RECORDER="$PWD/build/tests/jack_recorder system:monitor_3 system:monitor_3"
    fi
fi

echo "path: $path"
if [ "$path" = wasapi ]; then
    # Wine's own server is started inside the namespace, or the client's
    # sockets would be made in the host's network. Booting the prefix first
    # starts Wine's services with nothing of ours open: started by the
    # client, they would hold its output pipe open after it ends.
    # The client's own WASAPI device; left to choose, under Wine it takes
    # SDL's backend.
    export KW_BENCH_CLIENT_ARGS="--audio-backend wasapi"
    export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    mkdir -p "$WINEPREFIX"
    tests/e2e/in_netns.sh sh -c '/usr/lib/wine/wineserver -p &&
        /usr/lib/wine/wine64 wineboot >/dev/null 2>&1 &&
        "$@"; status=$?;
        /usr/lib/wine/wineserver -k; exit $status' sh \
        build/bench/click_timing "/usr/lib/wine/wine64 build-win/knockwright.exe" data/kick.mp3 \
        "$seconds" "$latency"
elif [ "$path" = jack ] && [ "$(id -u)" -eq 0 ]; then
    # As root, a network namespace without a user namespace of its own, so
    # that the client, klick and the recorder get real-time threads from
    # JACK as jackd's do, as on a studio machine.
    unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns \
        build/bench/click_timing build/knockwright data/kick.mp3 "$seconds" "$latency"
else
    tests/e2e/in_netns.sh build/bench/click_timing build/knockwright data/kick.mp3 "$seconds" \
        "$latency"
fi

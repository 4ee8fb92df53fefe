# Private sound servers for the benchmarks, sourced by click_timing.sh and
# band_timing.sh. Everything lives in $runtime, which the caller makes (mode
# 700) and exports as HOME and XDG_RUNTIME_DIR; the servers' process ids go to
# $runtime/pids, the D-Bus daemon's to $runtime/bus.pid (it outlives a restart
# of the servers).

# Runs the command after the first three arguments until it succeeds, at
# most $1 times $2 seconds apart; then stops the script, saying $3.
waitFor() {
    tries="$1" pause="$2" failure="$3"
    shift 3
    until "$@"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "${0##*/}: $failure" >&2
            exit 1
        fi
        sleep "$pause"
    done
}

# Waits up to 15 s for a daemon's socket to appear.
await() {
    waitFor 300 0.05 "$1 did not appear" test -e "$1"
}

# A PulseAudio daemon with one null sink called $1.
startPulseAudio() {
    export PULSE_SERVER="unix:$runtime/native"
    rm -f "$runtime/native"
    pulseaudio --daemonize=no -n --exit-idle-time=-1 \
        --load="module-null-sink sink_name=$1 sink_properties=device.description=$1" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$runtime/native" \
        2>/dev/null &
    echo "$!" >"$runtime/pids"
    await "$runtime/native"
}

# A headless PipeWire on a session bus of its own, with its PulseAudio server
# and one stereo null sink called $1 made by the daemon's configuration, which
# the session manager makes the default. Their chatter goes to files in
# $runtime.
startPipeWire() {
    export XDG_CONFIG_HOME="$runtime/config" PIPEWIRE_RUNTIME_DIR="$runtime" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" PULSE_SERVER="unix:$runtime/pulse/native"
    if [ ! -f "$runtime/bus.pid" ]; then
        mkdir -p "$runtime/config/pipewire/pipewire.conf.d"
        cat >"$runtime/config/pipewire/pipewire.conf.d/null-sink.conf" <<CONF
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$1"
            node.description = "$1"
            media.class      = "Audio/Sink"
            audio.position   = [ FL FR ]
            monitor.channel-volumes = true
        }
    }
]
CONF
        dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" \
            >"$runtime/dbus.log" 2>&1 &
        echo "$!" >"$runtime/bus.pid"
        await "$runtime/bus"
    fi
    rm -rf "$runtime/pipewire-0" "$runtime/pipewire-0.lock" "$runtime/pulse"
    pipewire >>"$runtime/pipewire.log" 2>&1 &
    echo "$!" >"$runtime/pids"
    await "$runtime/pipewire-0"
    wireplumber >>"$runtime/wireplumber.log" 2>&1 &
    echo "$!" >>"$runtime/pids"
    pipewire-pulse >>"$runtime/pipewire-pulse.log" 2>&1 &
    echo "$!" >>"$runtime/pids"
    await "$runtime/pulse/native"
    waitFor 150 0.1 "$1 did not become the default sink" isDefaultSink "$1"
}

# A JACK server on its dummy driver, under a name of its own so that it meets
# no other (always the same one: JACK lists at most eight servers, and one
# that was killed keeps its place until a server of its name starts again):
# KW_JACK_RATE (44100) and KW_JACK_PERIOD (256) frames a period, four
# playback ports with monitor ports to record them by, and real-time priority
# where the user may have it (jackd goes on without it where not). What a
# killed one left in /dev/shm goes first.
startJack() {
    export JACK_DEFAULT_SERVER="knockwright-bench" JACK_NO_START_SERVER=1
    rm -f /dev/shm/jack_knockwright-bench_* /dev/shm/jack_sem.*_knockwright-bench_*
    jackd --name "$JACK_DEFAULT_SERVER" -d dummy -r "${KW_JACK_RATE:-44100}" \
        -p "${KW_JACK_PERIOD:-256}" -P 4 -C 0 -m >>"$runtime/jackd.log" 2>&1 &
    echo "$!" >"$runtime/pids"
    waitFor 3 0.1 "jackd did not start" jack_wait -w -t 10 >/dev/null 2>&1
}

isDefaultSink() {
    pactl info 2>/dev/null | grep -q "^Default Sink: $1\$"
}

# Kills the servers and waits until they are gone.
stopServers() {
    for pid in $(cat "$runtime/pids" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $(cat "$runtime/pids" 2>/dev/null); do
        while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    done
}

# Everything, the bus too, and $runtime itself. The servers are asked to stop
# first: a JACK server killed keeps its place in JACK's short list of servers.
endServers() {
    for pid in $(cat "$runtime/pids" 2>/dev/null); do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $(cat "$runtime/pids" 2>/dev/null); do
        tries=60
        while [ "$tries" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
            tries=$((tries - 1))
            sleep 0.05
        done
    done
    stopServers
    if [ -f "$runtime/bus.pid" ]; then
        kill "$(cat "$runtime/bus.pid")" 2>/dev/null || true
    fi
    rm -rf "$runtime"
}

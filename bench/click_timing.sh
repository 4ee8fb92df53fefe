#!/bin/sh
# Where the clicks land, what they cost: records a private sound server's null
# sink while the client runs against a scripted server in a private network
# namespace. Usage:
#   bench/click_timing.sh [SECONDS_AT_TEMPO_120] [PATH]
# SECONDS defaults to 60; PATH is the way the client reaches the sink:
#   pulseaudio      a PulseAudio daemon (the default)
#   pipewire-pulse  PipeWire through its PulseAudio server
#   pipewire        PipeWire through SDL's native backend
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
path="${2:-pulseaudio}"
case "$path" in
pulseaudio | pipewire-pulse | pipewire) ;;
*)
    echo "click_timing.sh: unknown path $path" >&2
    exit 2
    ;;
esac

tools/install-deps.sh build test
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target knockwright click_timing >/dev/null

runtime="$(mktemp -d /tmp/knockwright-sound-XXXXXX)"
chmod 700 "$runtime"
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$runtime"
}
trap cleanup EXIT
# Waits up to 15 s for a daemon's socket to appear.
await() {
    tries=0
    while [ ! -e "$1" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "click_timing.sh: $1 did not appear" >&2
            exit 1
        fi
        sleep 0.05
    done
}

export HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
latency=20
if [ "$path" = pulseaudio ]; then
    export PULSE_SERVER="unix:$runtime/native"
    pulseaudio --daemonize=no -n --exit-idle-time=-1 \
        --load="module-null-sink sink_name=kwsink" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$runtime/native" 2>/dev/null &
    pids="$!"
    await "$runtime/native"
else
    # A headless PipeWire on a session bus of its own, the null sink made by
    # the daemon's configuration. Its chatter goes to files in the runtime
    # directory.
    mkdir -p "$runtime/config/pipewire/pipewire.conf.d"
    cat >"$runtime/config/pipewire/pipewire.conf.d/null-sink.conf" <<'CONF'
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "kwsink"
            node.description = "kwsink"
            media.class      = "Audio/Sink"
            audio.position   = [ FL FR ]
            monitor.channel-volumes = true
        }
    }
]
CONF
    export XDG_CONFIG_HOME="$runtime/config" PIPEWIRE_RUNTIME_DIR="$runtime" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" PULSE_SERVER="unix:$runtime/pulse/native"
    dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$runtime/dbus.log" 2>&1 &
    pids="$!"
    await "$runtime/bus"
    pipewire >"$runtime/pipewire.log" 2>&1 &
    pids="$! $pids"
    await "$runtime/pipewire-0"
    wireplumber >"$runtime/wireplumber.log" 2>&1 &
    pids="$! $pids"
    pipewire-pulse >"$runtime/pipewire-pulse.log" 2>&1 &
    pids="$! $pids"
    await "$runtime/pulse/native"
    # The session manager makes the sink the default a moment later.
    tries=0
    until pactl info 2>/dev/null | grep -q '^Default Sink: kwsink$'; do
        tries=$((tries + 1))
        if [ "$tries" -gt 150 ]; then
            echo "click_timing.sh: kwsink did not become the default sink" >&2
            exit 1
        fi
        sleep 0.1
    done
    # The default 2 s fragment loses the end of the recording when parec stops.
    latency=50
    if [ "$path" = pipewire ]; then
        export SDL_AUDIODRIVER=pipewire
    fi
fi

echo "path: $path"
tests/e2e/in_netns.sh build/bench/click_timing build/knockwright data/kick.mp3 "$seconds" "$latency"

#!/bin/sh
# Where the clicks land, what they cost: records a private PulseAudio null sink
# while the client runs against a scripted server in a private network
# namespace. Usage: bench/click_timing.sh [SECONDS_AT_TEMPO_120]   (default 60)
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"

tools/install-deps.sh build test
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target knockwright click_timing >/dev/null

runtime="$(mktemp -d /tmp/knockwright-pulse-XXXXXX)"
chmod 700 "$runtime"
export HOME="$runtime" XDG_RUNTIME_DIR="$runtime" PULSE_SERVER="unix:$runtime/native"
pulseaudio --daemonize=no -n --exit-idle-time=-1 \
    --load="module-null-sink sink_name=kwsink" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$runtime/native" 2>/dev/null &
pulse=$!
trap 'kill $pulse 2>/dev/null; wait $pulse 2>/dev/null; rm -rf "$runtime"' EXIT
while [ ! -S "$runtime/native" ]; do sleep 0.05; done

tests/e2e/in_netns.sh build/bench/click_timing build/knockwright data/kick.mp3 "$seconds"

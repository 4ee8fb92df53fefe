#!/bin/sh
# What ALSA's PulseAudio plugin reports, write by write, against a recording:
# the client's PulseAudio device on the left channel of one null sink, the
# plugin on the right, one grid of clicks on both. Usage:
#   bench/alsa_reports.sh [SECONDS] [status|call]
# SECONDS defaults to 30; the right side's clicks are placed by the line of
# the status's delay at its stamp (status, as the client does) or of
# snd_pcm_delay as of the call (call). Every report goes to
# bench/results/alsa-reports.txt.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-30}"
rule="${2:-status}"

. bench/sound_servers.sh

tools/install-deps.sh build test
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target alsa_reports >/dev/null

runtime="$(mktemp -d /tmp/knockwright-alsa-XXXXXX)"
chmod 700 "$runtime"
cleanup() { endServers; }
trap cleanup EXIT
export HOME="$runtime" XDG_RUNTIME_DIR="$runtime"
startPulseAudio band
for side in left right; do
    pactl load-module module-remap-sink "sink_name=$side" master=band channels=1 \
        "master_channel_map=front-$side" channel_map=mono \
        "sink_properties=device.description=$side" >/dev/null
done
mkdir -p bench/results
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
PULSE_SINK=right build/bench/alsa_reports pulse "$seconds" "$rule" bench/results/alsa-reports.txt

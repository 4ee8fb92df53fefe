#!/usr/bin/env bash
# Makes data/kick.mp3, the metronome click: a 40 ms two-partial tone burst
# (2000 Hz + 3100 Hz, starting at its peak and decaying exponentially) plus a
# 4 ms high-passed noise tick for a crisp attack in the very first sample.
# Needs sox and lame. Deterministic: sox runs in repeatable mode (-R, fixed
# noise seed) and lame's output depends only on its input and version.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

rate=44100
# Decay over 80 ms and keep the first 40 ms: about -6.5 dB every 5 ms, then a
# short linear fade so the burst ends on silence without a step.
sox -R -n -r "$rate" -c 1 -b 16 "$work/tone.wav" \
    synth 0.08 sine 2000 0 25 sine mix 3100 0 25 \
    fade l 0 0.08 0.079 trim 0 0.04 fade t 0 0.04 0.005
sox -R -n -r "$rate" -c 1 -b 16 "$work/tick.wav" \
    synth 0.004 whitenoise highpass 3000 fade l 0 0.004 0.0038 pad 0 0.036
sox -R -m -v 0.8 "$work/tone.wav" -v 0.6 "$work/tick.wav" -b 16 "$work/click.wav" gain -n -1

# CBR with the LAME/Xing info frame kept (lame writes it by default), so a
# gapless decoder drops the encoder delay and the attack stays at sample 0.
mkdir -p "$root/data"
lame --quiet --noreplaygain --cbr -b 128 -m m "$work/click.wav" "$root/data/kick.mp3"
echo "wrote $root/data/kick.mp3 ($(wc -c <"$root/data/kick.mp3") bytes)"

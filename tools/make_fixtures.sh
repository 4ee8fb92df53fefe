#!/usr/bin/env bash
# Makes the MP3 test fixtures in tests/fixtures/ (see the README there for
# what each one is). Needs sox and lame. Run by hand; the output is committed
# and the tests never run this script. Deterministic: sox runs in repeatable
# mode (-R) and every byte edit below is at a fixed offset.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/tests/fixtures"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A decaying mono tone and a stereo pair of different tones, 0.2 s each, at
# the given rate.
mono() { # rate file [seconds]
    sox -R -n -r "$1" -c 1 -b 16 "$2" synth "${3:-0.2}" sine 880 fade t 0 "${3:-0.2}" 0.02 gain -3
}
stereo() { # rate file
    sox -R -n -r "$1" -c 2 -b 16 "$2" synth 0.2 sine 660 sine 990 fade t 0 0.2 0.02 gain -3
}
encode() { # wav mp3 lame-options...
    local wav="$1" mp3="$2"
    shift 2
    lame --quiet --noreplaygain "$@" "$wav" "$mp3"
}
# Overwrites bytes of a file in place: file offset printf-escaped-bytes.
patch() {
    printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# Byte 1 of a frame header (hex) and byte 2 (hex): version/layer, and
# bitrate/sample-rate index.
headerByte() { # file offset
    od -An -tx1 -j "$2" -N1 "$1" | tr -d ' \n'
}

mono 44100 "$work/mono44.wav"
stereo 44100 "$work/stereo44.wav"
mono 22050 "$work/mono22.wav"
mono 48000 "$work/mono48.wav"
mono 11025 "$work/mono11.wav"

# lame picks a lower sample rate for low bit rates unless told otherwise,
# hence --resample everywhere. The bit rates are high enough for the
# LAME/Xing info frame to fit in the first frame (lame silently leaves it out
# otherwise, and with it the gapless trimming).
# MPEG-1 Layer III at 44100 Hz, mono and plain (not joint) stereo, L != R.
encode "$work/mono44.wav" "$out/mono_44100.mp3" --cbr -b 64 -m m --resample 44.1
encode "$work/stereo44.wav" "$out/stereo_44100.mp3" --cbr -b 128 -m s --resample 44.1
# MPEG-2 Layer III (22050 Hz) and MPEG-1 at 48000 Hz, both to be resampled.
encode "$work/mono22.wav" "$out/mpeg2_22050.mp3" --cbr -b 64 -m m --resample 22.05
encode "$work/mono48.wav" "$out/mpeg1_48000.mp3" --cbr -b 64 -m m --resample 48
# MPEG-2.5 (11025 Hz): rejected.
encode "$work/mono11.wav" "$out/mpeg25_11025.mp3" --cbr -b 32 -m m --resample 11.025
# Free format: 100 kbit/s is no table bit rate, so every header carries
# bitrate index 0.
mono 44100 "$work/short44.wav" 0.1
encode "$work/short44.wav" "$out/free_format.mp3" --freeformat -b 100 -m m --resample 44.1
if [[ "$(od -An -tx1 -j 2 -N1 "$out/free_format.mp3" | tr -d ' \n')" != 0* ]]; then
    echo "free_format.mp3 is not free format" >&2
    exit 1
fi

# Free format later in the file: the mono file (which ends on a frame
# boundary, lame writes no trailing tag here) followed by the free-format one.
cat "$out/mono_44100.mp3" "$out/free_format.mp3" >"$out/free_format_later.mp3"

# The mono file behind a leading ID3v2.3 tag: a TIT2 frame ("Click") and
# padding, 64 bytes of body (syncsafe size 0x40).
{
    printf 'ID3\x03\x00\x00\x00\x00\x00\x40'
    printf 'TIT2\x00\x00\x00\x06\x00\x00\x00Click'
    head -c 48 /dev/zero
    cat "$out/mono_44100.mp3"
} >"$out/id3v2_tagged.mp3"

# The mono file behind a 128-byte block starting with "TAG" (an ID3v1 tag
# written at the wrong end of the file).
{
    printf 'TAG%-30s%-30s%-30s%-4s%-30s\xff' Click Knock Tests 2024 fixture
    cat "$out/mono_44100.mp3"
} >"$out/tag_block.mp3"

# The mono file with its last frame cut short by 100 bytes.
size=$(wc -c <"$out/mono_44100.mp3")
head -c $((size - 100)) "$out/mono_44100.mp3" >"$out/truncated_last_frame.mp3"

# Corruption in the middle of a 48000 Hz, 64 kbit/s mono stream: there every
# frame is exactly 144 * 64000 / 48000 = 192 bytes (no padding), so frame k
# starts at byte 192 * k (frame 0 is the LAME/Xing info frame).
encode "$work/mono48.wav" "$work/plain48.mp3" --cbr -b 64 -m m --resample 48
for k in 0 5; do
    at=$((192 * k))
    if [[ "$(headerByte "$work/plain48.mp3" $at)$(headerByte "$work/plain48.mp3" $((at + 1)))$(headerByte "$work/plain48.mp3" $((at + 2)))" != fffb54 ]]; then
        echo "frame $k of plain48.mp3 is not where expected" >&2
        exit 1
    fi
done
# Frame 5's header says Layer II instead of Layer III, at the same 64 kbit/s
# (Layer II bitrate index 4 instead of Layer III index 5), so the frame keeps
# its length and the stream its chain of headers.
cp "$work/plain48.mp3" "$out/corrupt_layer_mid.mp3"
patch "$out/corrupt_layer_mid.mp3" $((192 * 5 + 1)) '\xfd\x44'
# Frame 5 overwritten with zero bytes: the stream loses its frame sync.
cp "$work/plain48.mp3" "$out/corrupt_sync_mid.mp3"
head -c 192 /dev/zero | dd of="$out/corrupt_sync_mid.mp3" bs=1 seek=$((192 * 5)) conv=notrunc status=none

# The mono file whose first frame header says Layer II at the same 64 kbit/s
# (bytes 1-2: fb 50 -> fd 40), so the frame length does not change.
if [[ "$(headerByte "$out/mono_44100.mp3" 1)$(headerByte "$out/mono_44100.mp3" 2)" != fb50 ]]; then
    echo "mono_44100.mp3 does not start with a 64 kbit/s MPEG-1 Layer III header" >&2
    exit 1
fi
cp "$out/mono_44100.mp3" "$out/layer2_first.mp3"
patch "$out/layer2_first.mp3" 1 '\xfd\x40'

# The first audio frame (after the 208-byte info frame) has its first
# granule's part2_3_length set to 4095 bits: more main data than the frame
# holds.
cp "$out/mono_44100.mp3" "$out/main_data_overrun.mp3"
patch "$out/main_data_overrun.mp3" $((208 + 6)) '\x3f\xfc'

: >"$out/empty.mp3"
printf 'This is a text file, not an MP3 file.\nIt has no audio frame at all.\n' >"$out/no_frame.mp3"

ls -l "$out"

#!/bin/sh
# Installs the Debian packages that a purpose needs, those that are missing.
# Uses sudo when not run as root.
#
#   tools/install-deps.sh [PURPOSE...]
#
#   build    compile the client, the demo server and the tests, and run them
#            in a private network namespace (what tools/demo.sh needs)
#   test     the end-to-end sound tests: PulseAudio and PipeWire for private
#            null sinks, jackd for a private JACK server on its dummy driver
#   fuzz     clang 16 and its runtime for the libFuzzer targets
#   windows  the mingw-w64 cross build and Wine (tools/test-windows.sh)
#   package  making and checking the Debian package (tools/test-package.sh)
#   format   clang-format 14 (tools/check-format.sh)
#   tools    remaking the click and the test fixtures, the benchmarks
#
# Without a purpose: build, test and fuzz.
set -eu

say() { echo "install-deps: $*" >&2; }

packagesFor() {
    case "$1" in
    build)
        echo "cmake g++ make pkg-config libsdl2-dev libmpg123-dev libpulse-dev libpipewire-0.3-dev libasound2-dev libjack-jackd2-dev" \
            "libsamplerate0-dev libgtest-dev libgmock-dev" \
            "iproute2 util-linux ethtool"
        ;;
    # A private PulseAudio, and PipeWire with its PulseAudio server and
    # session manager on a private D-Bus bus, each with a null sink; jackd2
    # for a private JACK server.
    test)
        echo "pulseaudio pulseaudio-utils libasound2-plugins iproute2 util-linux pipewire pipewire-bin" \
            "pipewire-pulse wireplumber libspa-0.2-modules dbus-daemon jackd2"
        ;;
    # clang 16: std::expected in libstdc++ 12 needs conditionally trivial
    # special members, which clang 14 and 15 lack.
    fuzz) echo "clang-16 libclang-rt-16-dev" ;;
    # googletest: the sources build-windows-deps.sh builds for Windows;
    # dpkg-dev and xz-utils: fetching and unpacking the libraries' sources.
    windows)
        echo "cmake ninja-build pkg-config g++-mingw-w64-x86-64-posix wine64 tmux iproute2" \
            "util-linux libsdl2-dev libmpg123-dev googletest libgtest-dev dpkg-dev xz-utils unzip" \
            "pulseaudio pulseaudio-utils"
        ;;
    package) echo "dpkg-dev lintian file fakeroot" ;;
    format) echo "clang-format-14" ;;
    # klick: the JACK metronome the benchmark measures beside the client.
    tools) echo "sox lame python3 gnuplot-nox klick" ;;
    *)
        say "unknown purpose \"$1\" (build, test, fuzz, windows, package, format, tools)"
        exit 2
        ;;
    esac
}

[ "$#" -eq 0 ] && set -- build test fuzz
packages=""
for purpose in "$@"; do
    packages="$packages $(packagesFor "$purpose")"
done

missing=""
for package in $packages; do
    case " $missing " in *" $package "*) continue ;; esac
    if ! dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    say "not root and no sudo: install these by hand:$missing"
    exit 1
fi
echo "Installing:$missing"
# jackd2 asks whether to let its users run at real-time priority; the tests
# and benchmarks run it without, and nothing should ask.
case " $missing " in
*" jackd2 "*) echo "jackd2 jackd/tweak_rt_limits boolean false" | $as_root debconf-set-selections ;;
esac
# A mirror that drops a connection now and then must not fail the install:
# each download is retried, and the whole install once more after a fresh
# update.
retries="-o Acquire::Retries=5"
aptInstall() {
    $as_root apt-get $retries update -qq &&
        DEBIAN_FRONTEND=noninteractive $as_root apt-get $retries install -y -qq \
            --no-install-recommends $missing >/dev/null
}
if ! aptInstall; then
    say "the install failed; trying once more in 30 s"
    sleep 30
    aptInstall
fi

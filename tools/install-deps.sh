#!/bin/sh
# Installs the Debian packages that building, running and testing need, when
# they are missing. Uses sudo when not run as root.
set -eu

# clang 16 and its runtime libraries build the libFuzzer targets (fuzz/); the
# sanitizer builds with g++ need nothing more.
packages="cmake g++ make pkg-config libsdl2-dev libmpg123-dev libgtest-dev libgmock-dev \
iproute2 util-linux pulseaudio pulseaudio-utils clang-16 libclang-rt-16-dev"
if [ "${1:-}" = "--with-tools" ]; then
    # For remaking the click and the test fixtures, and for the benchmarks.
    packages="$packages sox lame python3"
fi

missing=""
for package in $packages; do
    if ! dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
else
    as_root="sudo"
fi
echo "Installing:$missing"
$as_root apt-get update -qq
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null

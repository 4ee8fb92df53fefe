#!/bin/sh
# Builds the libraries the Windows client and its tests link, for 64-bit
# Windows with mingw-w64, static: SDL2 and libmpg123 from the upstream tarballs
# of Debian's source packages (the versions of the Linux -dev packages this
# machine has), GoogleTest from Debian's /usr/src/googletest. Each library is
# installed once into a directory of the cache named after its version, so a
# rerun only prints the prefixes.
#
#   tools/build-windows-deps.sh      prints "PREFIX;PREFIX;PREFIX" on stdout
#
# Prerequisites (Debian packages; `tools/install-deps.sh windows` installs
# them): g++-mingw-w64-x86-64-posix (mingw-w64 with posix threads), cmake,
# ninja-build, pkg-config, libsdl2-dev, libmpg123-dev, googletest, xz-utils.
# The script checks them first and names the missing ones.
#
# KW_WINDOWS_CACHE chooses the cache (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/knockwright-win; CI uses
# /var/cache/knockwright-win). Sources come from `apt-get source`; when the
# system has no deb-src entry for the Debian archive, the script adds one
# under /etc/apt/sources.list.d after asking (on a terminal), or without
# asking when KW_ADD_DEB_SRC=yes or when it runs as root without a terminal
# (CI). Progress goes to standard error; any failure stops it with a message
# and exit status 1, and prints nothing on standard output.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KW_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/knockwright-win}"
toolchain="$root/cmake/mingw-w64.cmake"
# Bumped whenever the build options below change, so an old build is not used.
recipe=1

say() { echo "build-windows-deps: $*" >&2; }
die() {
    say "$*"
    exit 1
}

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    as_root="none"
fi

# Everything the builds below run, checked before anything starts.
checkPrerequisites() {
    missing=""
    for need in x86_64-w64-mingw32-gcc-posix:g++-mingw-w64-x86-64-posix \
        x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix cmake:cmake \
        ninja:ninja-build pkg-config:pkg-config apt-get:apt xz:xz-utils; do
        command -v "${need%%:*}" >/dev/null 2>&1 || missing="$missing ${need#*:}"
    done
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing="$missing googletest"
    for package in libsdl2-dev libmpg123-dev; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $package"
    done
    if [ -n "$missing" ]; then
        missing="$(echo "$missing" | tr ' ' '\n' | sort -u | tr '\n' ' ')"
        die "missing prerequisites:$missing- install them with: sudo apt-get install$(printf ' %s' $missing) (or tools/install-deps.sh windows)"
    fi
}

# The version of a Debian package: installed, else the archive's candidate.
debianVersion() {
    version="$(dpkg-query -W -f '${Version}' "$1" 2>/dev/null || true)"
    if [ -z "$version" ]; then
        version="$(apt-cache policy "$1" | sed -n 's/^ *Candidate: //p')"
    fi
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        die "no version of $1 known to apt"
    fi
    echo "$version"
}

# Debian's upstream version without the epoch and the Debian revision.
upstreamVersion() { echo "$1" | sed 's/^[0-9]*://; s/-[^-]*$//'; }

# A deb-src twin of every Debian archive entry, so apt-get source works.
addSourceEntries() {
    list=/etc/apt/sources.list.d/knockwright-deb-src.sources
    [ -f "$list" ] && return 0
    if [ "${KW_ADD_DEB_SRC:-}" = yes ]; then
        :
    elif [ -t 2 ] && [ -r /dev/tty ]; then
        printf 'build-windows-deps: apt knows no source package of %s. Add deb-src entries for the Debian archive as %s and run apt-get update? [y/N] ' \
            "$1" "$list" >&2
        read -r answer </dev/tty || answer=""
        case "$answer" in
        y | Y | yes) ;;
        *) die "no sources: add a deb-src entry for the Debian archive yourself, or rerun with KW_ADD_DEB_SRC=yes" ;;
        esac
    elif [ -z "$as_root" ]; then
        # Root without a terminal: a CI machine, set up by this script.
        :
    else
        die "apt knows no source package of $1: add a deb-src entry for the Debian archive, or rerun with KW_ADD_DEB_SRC=yes"
    fi
    [ "$as_root" = none ] && die "adding $list needs root, and there is no sudo"
    say "adding $list"
    tmp="$(mktemp)"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # deb822 stanzas whose Types has "deb" and whose URIs are Debian's.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && /(^|\n)URIs:[^\n]*debian/ &&
             !/(^|\n)Enabled: *no/ {
                 out = ""
                 n = split($0, lines, "\n")
                 for (i = 1; i <= n; i++) {
                     if (lines[i] ~ /^#/) continue
                     if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
                     out = out lines[i] "\n"
                 }
                 printf "%s\n", out
             }' "$file" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[ \t]*deb[ \t]\(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
        if [ -s "$tmp.list" ]; then
            $as_root cp "$tmp.list" /etc/apt/sources.list.d/knockwright-deb-src.list
        fi
        rm -f "$tmp.list"
    fi
    $as_root cp "$tmp" "$list"
    rm -f "$tmp"
    $as_root apt-get update -qq >&2
}

# Downloads the source package `$1` at version `$2` into the current directory
# and prints the path of its upstream tarball.
fetchSource() {
    if ! apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $2\$"; then
        addSourceEntries "$1"
    fi
    # The signature of the tarball may be missing from the archive, which
    # fails the command although the tarball arrived: look for the tarball.
    apt-get source --download-only "$1=$2" >apt-source.log 2>&1 || true
    for tarball in ./*.orig.tar.*; do
        case "$tarball" in
        *.asc) ;;
        *)
            if [ -f "$tarball" ]; then
                echo "$tarball"
                return 0
            fi
            ;;
        esac
    done
    cat apt-source.log >&2
    die "apt-get source $1=$2 gave no upstream tarball"
}

# Configures, builds and installs the CMake project in `$1` into `$2`.
cmakeInstall() {
    source_dir="$1"
    prefix="$2"
    shift 2
    cmake -S "$source_dir" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF \
        "$@" >"$work/configure.log" 2>&1 || {
        cat "$work/configure.log" >&2
        exit 1
    }
    cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || {
        tail -n 60 "$work/build.log" >&2
        exit 1
    }
    cmake --install "$work/build" >/dev/null
}

# Builds one library unless its directory is complete; `$3` does the work in
# $work, installing into $target.
ensure() {
    name="$1"
    version="$2"
    builder="$3"
    target="$cache/$name-$version-r$recipe"
    if [ ! -f "$target/.complete" ]; then
        say "building $name $version (once; cached in $target)"
        started="$(date +%s)"
        work="$cache/.work-$name"
        # Installed in place (the libraries' CMake and pkg-config files name
        # their prefix); .complete, written last, marks a finished build.
        rm -rf "$work" "$target"
        mkdir -p "$work"
        (cd "$work" && "$builder" "$version")
        touch "$target/.complete"
        rm -rf "$work"
        say "$name built in $(($(date +%s) - started)) s"
    fi
    prefixes="${prefixes:+$prefixes;}$target"
}

buildSdl2() {
    :
    tarball="$(fetchSource libsdl2 "$1")"
    tar xf "$tarball"
    # Audio only, but the video subsystem stays: on Windows SDL's audio and
    # event code depend on it. Nothing that draws or reads devices is built.
    cmakeInstall "$work/SDL2-$(upstreamVersion "$1" | sed 's/+dfsg.*//')" "$target" \
        -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_TESTS=OFF \
        -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON \
        -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_SENSOR=OFF \
        -DSDL_HIDAPI=OFF -DSDL_POWER=OFF \
        -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_DIRECTX=OFF \
        -DSDL_RENDER_D3D=OFF -DSDL_XINPUT=OFF \
        -DSDL_WASAPI=ON -DSDL_DISKAUDIO=ON -DSDL_DUMMYAUDIO=ON -DSDL_CCACHE=OFF
    # The client is a console program with its own main: no GUI subsystem.
    sed -i 's/ -mwindows//g' "$target/lib/pkgconfig/sdl2.pc"
}

buildMpg123() {
    :
    tarball="$(fetchSource mpg123 "$1")"
    tar xf "$tarball"
    cmakeInstall "$work/mpg123-$(upstreamVersion "$1")/ports/cmake" "$target" \
        -DBUILD_PROGRAMS=OFF -DBUILD_LIBOUT123=OFF -DNETWORK=OFF -DIPV6=OFF
    # Its Unicode file name code uses the shell's path functions, which the
    # generated pkg-config file leaves out of a static link.
    sed -i 's/^Libs.private:.*/& -lshlwapi/' "$target/lib/pkgconfig/libmpg123.pc"
}

buildGoogletest() {
    cmakeInstall /usr/src/googletest "$target" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON \
        -Dgtest_disable_pthreads=OFF
}

checkPrerequisites
mkdir -p "$cache" || die "cannot make the cache $cache (KW_WINDOWS_CACHE chooses another)"
[ -w "$cache" ] || die "cannot write to the cache $cache (KW_WINDOWS_CACHE chooses another)"
# One build at a time per cache: a second run waits here for the first.
exec 9>"$cache/.lock"
if command -v flock >/dev/null 2>&1; then
    flock 9
fi
prefixes=""
# Each in an assignment of its own: a failure inside $(...) that is only an
# argument would go unnoticed.
sdl2_version="$(debianVersion libsdl2-dev)"
mpg123_version="$(debianVersion libmpg123-dev)"
googletest_version="$(debianVersion googletest)"
ensure sdl2 "$sdl2_version" buildSdl2
ensure mpg123 "$mpg123_version" buildMpg123
ensure googletest "$googletest_version" buildGoogletest
echo "$prefixes"

#!/bin/sh
# The Windows client, from this Linux machine: cross-builds knockwright.exe and
# its unit tests for 64-bit Windows with mingw-w64 and runs them under Wine,
# then runs the end-to-end tests (the Linux test binary, told to start
# `wine knockwright.exe` as the client) and a test in a real console (tmux).
# Last it makes the release archive with CPack, unpacks it into an empty
# folder and runs the unpacked knockwright.exe from there against the demo
# server.
#
#   tools/test-windows.sh
#
# Installs what is missing (Debian packages; sudo when not root), builds SDL2,
# libmpg123 and GoogleTest for Windows once (tools/build-windows-deps.sh keeps
# them in its cache: /var/cache/knockwright-win when run as root, as on CI,
# else the user's cache directory), builds into build-win/ (Windows) and
# takes the Linux test side (the e2e tests and the demo server) from the
# suite's own build/, building there only what is missing, and runs everything in one private
# network namespace whose wineserver is started inside it: a wineserver
# running outside would create the client's sockets in the host's network.
# The sound test unsets SDL_AUDIODRIVER, so the client plays through SDL's
# default Windows backend and Wine's PulseAudio driver to a private daemon;
# elsewhere SDL_AUDIODRIVER=dummy keeps the client from any sound.
# Ends with "windows: N passed, N failed"; exits 1 if anything failed.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

if [ "${1:-}" = "--inside" ]; then
    # ---- inside the network namespace (tests/e2e/in_netns.sh) ------------
    passed=0
    failures=0
    log="$(mktemp)"
    trap '"$wineserver" -k 2>/dev/null || true; rm -f "$log"' EXIT

    # A gtest run: its output shown, its counts added up.
    count() {
        name="$1"
        shift
        echo "-- $name"
        if timeout "$@" >"$log" 2>&1; then status=0; else status=$?; fi
        grep -vE '^\[ +(RUN|OK) +\]' "$log" || true
        n="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)"
        f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log" | tail -n 1)"
        passed=$((passed + ${n:-0}))
        if [ "$status" -ne 0 ]; then
            failures=$((failures + ${f:-1}))
            echo "-- $name: FAILED (exit status $status)"
        fi
    }

    # The unpacked archive as a user runs it: from its folder, which holds
    # the click, against the demo server, with a typed line for the server.
    releaseArchiveRun() {
        folder="$root/build-win/unpacked/$(cat "$root/build-win/unpacked.name")"
        version="$(cat "$root/build-win/unpacked.version")"
        run="$(mktemp -d)"
        printf 'say From the archive\ntempo 120\nwait 1500ms\noff\nsay Last line\nquit\n' \
            >"$run/session"
        answer="$(cd "$folder" && timeout 120 "$wine" ./knockwright.exe --version)" || true
        if [ "$answer" != "knockwright $version" ]; then
            echo "-- release archive: FAILED: --version says \"$answer\", not \"knockwright $version\""
            rm -rf "$run"
            return 1
        fi
        timeout 120 "$root/build/tools/knockwright-demo-server" --script "$run/session" \
            >"$run/server" 2>&1 &
        server=$!
        status=0
        (cd "$folder" && printf 'typed into the unpacked client\n' |
            timeout 120 "$wine" ./knockwright.exe >"$run/client" 2>"$run/stderr") || status=$?
        wait "$server" || true
        printf '\nstatus %s\n' "$status" >>"$run/client"
        sed -i 's/^Server found at: 127\.0\.0\.1:[0-9]*$/Server found at: 127.0.0.1:PORT/' "$run/client"
        printf '%s\n' 'Quillmarch v1.0 Knockwright' '' 'Searching for server...' \
            'Server found at: 127.0.0.1:PORT' 'Connected to server!' '' 'From the archive' \
            'Last line' "Stream interrupted, couldn't receive instruction! Error: EOF" \
            'status 0' >"$run/expected"
        ok=yes
        diff -u "$run/expected" "$run/client" || ok=no
        # No sound here (SDL_AUDIODRIVER=dummy): the client says so once, and
        # nothing else reaches standard error.
        printf '%s\n' "knockwright: no audio output found; the clicks are silent until one appears" \
            >"$run/stderr.expected"
        if ! diff -u "$run/stderr.expected" "$run/stderr"; then
            echo "standard error was not the one notice"
            ok=no
        fi
        if ! grep -q 'typed into the unpacked client' "$run/server"; then
            echo "the demo server never heard the typed line"
            ok=no
        fi
        if [ "$ok" = no ]; then
            echo "--- server"
            cat "$run/server"
            echo "-- release archive: FAILED"
        fi
        rm -rf "$run"
        [ "$ok" = yes ] || return 1
        echo "-- release archive: passed"
    }

    # One wineserver, started here, for every run below.
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        # Made once per build directory (about 15 s).
        "$wine" wineboot -i >/dev/null 2>&1
    fi

    for test in tests/util_tests tests/link_tests tests/audio/audio_tests \
        tests/metronome/metronome_tests tests/console/console_tests \
        tests/windows/windows_tests; do
        count "$test.exe" 600 "$wine" "build-win/$test.exe"
    done

    # The end-to-end tests that hold for any platform: the start-up
    # transcript, every fatal stop, the relay through a pipe, the display,
    # the command line, the click file's refusals and tempo changes.
    e2e="ClientRun.NormalRun*:ClientRun.Welcome*:ClientRun.OverlongLineEndsTheLoop"
    e2e="$e2e:ClientRun.RefusedConnection*:ClientRun.OnlyTheFirstDatagramCounts"
    e2e="$e2e:ClientRun.FinderPortTakenIsAFatalStop:ClientRun.PipedLinesAllReachTheServerInOrder"
    e2e="$e2e:ClientRun.ServerTextPassesUnchangedToAPipe:ClientRun.ClickFileThatIsADirectoryIsRefused"
    e2e="$e2e:ClientRun.TempoInstructionsAreCarriedOutAndBadOnesIgnored"
    e2e="$e2e:*InstructionLoopEnds*:*FatalStopAt*:*CommandLine*:*ClickFileRefused*"
    export KW_E2E_CLIENT="$wine $root/build-win/knockwright.exe"
    count "e2e tests, client under Wine" 900 build/tests/e2e/e2e_tests \
        --gtest_filter="$e2e"

    # The click through SDL's default Windows backend (WASAPI) and Wine's
    # PulseAudio driver, to a private PulseAudio daemon's null sink.
    count "sound through Wine's PulseAudio driver" 300 env -u SDL_AUDIODRIVER \
        build/tests/e2e/e2e_tests --gtest_filter='WineSoundRun.*'

    echo "-- console test"
    if timeout 300 tests/windows/console_test.sh "$wine" "$root/build-win/knockwright.exe" \
        "$root/build-win/tests/windows/console_typist.exe" \
        "$root/build/tools/knockwright-demo-server" "$root/data/kick.mp3"; then
        passed=$((passed + 1))
    else
        failures=$((failures + 1))
    fi

    echo "-- release archive"
    if releaseArchiveRun; then
        passed=$((passed + 1))
    else
        failures=$((failures + 1))
    fi

    echo "windows: $passed passed, $failures failed"
    [ "$failures" -eq 0 ]
    exit
fi

# ---- outside: install, build, then enter the namespace ----------------------
started="$(date +%s)"
step() { echo "== windows: $1 ($(($(date +%s) - started)) s)"; }

# The Linux test side (build/) is a native build of the e2e tests.
tools/install-deps.sh windows build

step "SDL2, libmpg123 and GoogleTest for Windows"
# CI keeps the libraries in /var/cache/knockwright-win between runs.
if [ -z "${KW_WINDOWS_CACHE:-}" ] && [ "$(id -u)" -eq 0 ]; then
    export KW_WINDOWS_CACHE=/var/cache/knockwright-win
fi
prefixes="$(tools/build-windows-deps.sh)"

step "building the Windows client and tests (build-win/)"
KW_WINDOWS_PREFIXES="$prefixes" cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j2

step "the release archive (build-win/release/), unpacked into an empty folder"
rm -rf build-win/release build-win/unpacked
cpack --config build-win/CPackConfig.cmake -B build-win/release >/dev/null
set -- build-win/release/knockwright-*-windows-x64.zip
[ -f "$1" ] || {
    echo "windows: cpack made no archive" >&2
    exit 1
}
archive="$(basename "$1" .zip)"
mkdir build-win/unpacked
(cd build-win/unpacked && cmake -E tar xf "../release/$archive.zip")
# One folder holding exactly what a Windows user needs.
(cd build-win/unpacked && find . -type f | sort) >build-win/unpacked.list
printf '%s\n' "./$archive/LGPL-2.1.txt" "./$archive/LICENSE.txt" "./$archive/README.txt" \
    "./$archive/THIRD-PARTY-NOTICES.txt" "./$archive/kick.mp3" "./$archive/knockwright.exe" |
    sort >build-win/unpacked.expected
diff -u build-win/unpacked.expected build-win/unpacked.list || {
    echo "windows: the archive holds other files than expected (above)" >&2
    exit 1
}
echo "$archive" >build-win/unpacked.name
echo "$archive" | sed 's/^knockwright-\(.*\)-windows-x64$/\1/' >build-win/unpacked.version

# The suite's own build: after the normal stage there is nothing to build.
step "the Linux test side (build/)"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target e2e_tests knockwright-demo-server

step "running under Wine"
export WINEPREFIX="$root/build-win/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
export SDL_AUDIODRIVER=dummy
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
# A wineserver left running for this prefix outside the namespace would be
# joined instead of one started inside it.
"$wineserver" -k 2>/dev/null || true
if tests/e2e/in_netns.sh "$0" --inside; then status=0; else status=$?; fi
step "done"
exit "$status"

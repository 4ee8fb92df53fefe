#!/bin/sh
# Installs what is missing, builds, and runs the tests, stage by stage:
#
#   format   every tracked C++ file as clang-format 14 writes it
#   normal   the suite (the "default" presets, build/)
#   package  the Debian package: lintian, installed into a throwaway root and
#            run against the installed demo server (tools/test-package.sh)
#   asan     the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the suite under ThreadSanitizer
#   fuzz     each libFuzzer target for 60 s (fuzz/run.sh)
#   windows  the client cross-built for Windows, its tests and its release
#            archive under Wine (tools/test-windows.sh)
#
#   tools/test.sh            every stage, in this order
#   tools/test.sh STAGE...   the named stages only
#
# A failing stage does not stop the others; the run ends with a digest of
# each failed stage (its failed checks and sanitizer reports, taken from its
# log in build-logs/STAGE.log), a line naming the stages that failed, and
# exits 1 if any did. The sanitizer runs take their
# options from the test presets in CMakePresets.json; the e2e tests' client
# inherits them, so a report in the client fails its test too.
set -eu
cd "$(dirname "$0")/.."

all="format normal package asan tsan fuzz windows"

# The long end-to-end timing runs: sound recorded and compared click by click
# (bands, a late joiner, the heard moments of each sound server), and drills
# that wait out a keep-alive, a rejoin or a sound server's restart. They run
# in the normal stage; under a sanitizer they would take the code through
# the same paths as the shorter sound and session runs, which stay, at three
# to four times the time (docs/DEVELOPING.md).
timingRuns="BandRun|BandAcrossTheLan|LateJoiner\.Clicks|ServerThatVanishes|RejoinRun|HalfVolume"
timingRuns="$timingRuns|AChosenDeviceThatGoesAway|AChosenDeviceMissingAtTheStart"
timingRuns="$timingRuns|ChosenDeviceHearsTheClicks|KilledAndRestarted|HeardMoments|BandLinkOnALan"

usage() {
    echo "Usage: tools/test.sh [STAGE...]   stages: $all" >&2
    exit 2
}

runStage() {
    case "$1" in
    format)
        tools/install-deps.sh format
        tools/check-format.sh
        ;;
    normal)
        tools/install-deps.sh build test
        cmake --preset default >/dev/null
        cmake --build --preset default -j"$(nproc)"
        ctest --preset default -j2
        ;;
    package)
        tools/test-package.sh
        ;;
    asan | tsan)
        tools/install-deps.sh build test
        cmake --preset "$1" >/dev/null
        cmake --build --preset "$1" -j"$(nproc)"
        ctest --preset "$1" -j2 -E "$timingRuns"
        ;;
    fuzz)
        tools/install-deps.sh build fuzz
        fuzz/run.sh 60
        ;;
    windows)
        tools/test-windows.sh
        ;;
    esac
}

if [ "${1:-}" = "--one-stage" ]; then
    runStage "$2"
    exit 0
fi

[ "$#" -eq 0 ] && set -- $all
for stage in "$@"; do
    case " $all " in
    *" $stage "*) ;;
    *)
        echo "tools/test.sh: no stage \"$stage\"" >&2
        usage
        ;;
    esac
done

# The lines of a stage's log that say why it failed: CTest's list of failed
# tests first, then GoogleTest's failed checks with what follows them,
# sanitizer and fuzzer reports and the lines a stage script prints when it
# gives up, a bounded number of them so that several failed stages still fit
# the end of a CI log.
digest() {
    lines=$(
        sed -n '/The following tests FAILED/,$p' "$1" | head -n 30
        awk '
            /: Failure$|^\[  FAILED  \]|^==[0-9]+==ERROR|^WARNING: ThreadSanitizer|^SUMMARY: |runtime error:|\*\*\*(Failed|Timeout|Exception)|FAILED|[Ee]rror:|deadly signal|check failed/ {
                left = 8
            }
            left > 0 { print; left--; shown++ }
            shown >= 80 { print "..."; exit }
        ' "$1"
    )
    # A stage that says why in words of its own: its last lines.
    if [ -n "$lines" ]; then
        printf '%s\n' "$lines"
    else
        tail -n 20 "$1"
    fi
}

mkdir -p build-logs
failed=""
for stage in "$@"; do
    echo "== $stage ($(date +%H:%M:%S))"
    # Each stage in a process of its own: its first failing command ends it
    # (set -e holds there, which it would not in a subshell tested by "if").
    # Its output goes to the terminal and to its log.
    log="build-logs/$stage.log"
    {
        status=0
        "$0" --one-stage "$stage" 2>&1 || status=$?
        echo "$status" >"$log.rc"
    } | tee "$log"
    if [ "$(cat "$log.rc")" = 0 ]; then
        echo "== $stage: passed ($(date +%H:%M:%S))"
    else
        echo "== $stage: FAILED ($(date +%H:%M:%S))"
        failed="$failed $stage"
    fi
done

if [ -n "$failed" ]; then
    for stage in $failed; do
        echo "== why $stage failed (the whole log: build-logs/$stage.log)"
        digest "build-logs/$stage.log"
    done
    echo "tools/test.sh: failed:$failed"
    exit 1
fi
echo "tools/test.sh: passed: $*"
